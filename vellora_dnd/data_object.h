// The data object of one drag: the formats on offer in the order added, the
// medium of each, and the custom-data format that is offered only while the
// drag is over the first target window it entered (a flag shared with the
// drop source). It owns every stored medium and releases each once when the
// last holder lets it go.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/clipboard.h"
#include "platform/ole_memory.h"

namespace vellora::dnd {

class DragDataObject : public platform::DataObject {
  public:
    DragDataObject(platform::OleMemory& memory, std::shared_ptr<bool> in_first_target,
                   uint16_t custom_format);
    ~DragDataObject() override;
    DragDataObject(const DragDataObject&) = delete;
    DragDataObject& operator=(const DragDataObject&) = delete;

    void add_format(uint16_t format, platform::StgMedium medium);
    std::optional<std::size_t> find_format(const platform::FormatEtc& requested) const;

    platform::HResult query_interface(platform::InterfaceId iid) override;
    Result<platform::StgMedium, platform::HResult> get_data(
        const platform::FormatEtc& format) override;
    platform::HResult get_data_here(const platform::FormatEtc& format,
                                    platform::StgMedium& medium) override;
    platform::HResult query_get_data(const platform::FormatEtc& format) override;
    Result<platform::FormatEtc, platform::HResult> get_canonical_format_etc(
        const platform::FormatEtc& format) override;
    platform::HResult set_data(const platform::FormatEtc& format, platform::StgMedium medium,
                               bool release) override;
    Result<std::vector<platform::FormatEtc>, platform::HResult> enum_format_etc(
        platform::DataDir direction) override;
    platform::HResult d_advise() override;
    platform::HResult d_unadvise() override;
    platform::HResult enum_d_advise() override;

    const std::vector<platform::FormatEtc>& formats() const { return formats_; }

  private:
    platform::OleMemory& memory_;
    std::shared_ptr<bool> in_first_target_;
    uint16_t custom_format_;
    std::vector<platform::FormatEtc> formats_;
    std::vector<platform::StgMedium> mediums_;
};

}  // namespace vellora::dnd
