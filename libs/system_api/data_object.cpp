// The data object over a finished Pasteboard. Its content never changes, so
// any thread may call it; the shared count is atomic.
#include "libs/system_api/pasteboard.h"

namespace vellora::system_api::ole {

namespace {

using platform::DataDir;
using platform::FormatEtc;
using platform::HResult;
using platform::StgMedium;

class PasteboardDataObject : public platform::DataObject {
public:
    explicit PasteboardDataObject(Pasteboard p) : p_(std::move(p)) {}

    HResult query_interface(platform::InterfaceId iid) override {
        using platform::InterfaceId;
        bool known = iid == InterfaceId::unknown || iid == InterfaceId::data_object || iid == InterfaceId::agile_object;
        return known ? platform::S_OK : platform::E_NOINTERFACE;
    }

    Result<StgMedium, HResult> get_data(const FormatEtc& want) override {
        auto i = find(want);
        if (!i) return err(platform::DV_E_FORMATETC);
        // The receiver owns a copy; the stored block stays.
        return StgMedium{platform::TYMED_HGLOBAL, p_.media[*i], false};
    }

    HResult get_data_here(const FormatEtc&, StgMedium&) override { return platform::DV_E_FORMATETC; }

    HResult query_get_data(const FormatEtc& want) override {
        return find(want) ? platform::S_OK : platform::DV_E_FORMATETC;
    }

    Result<FormatEtc, HResult> get_canonical_format_etc(const FormatEtc& want) override {
        auto i = find(want);
        if (!i) return err(platform::DV_E_FORMATETC);
        return p_.formats[*i];
    }

    HResult set_data(const FormatEtc&, StgMedium, bool) override { return platform::S_OK; }

    Result<std::vector<FormatEtc>, HResult> enum_format_etc(DataDir direction) override {
        if (direction != DataDir::get) return err(platform::E_NOTIMPL);
        return p_.formats;
    }

    HResult d_advise() override { return platform::OLE_E_ADVISENOTSUPPORTED; }
    HResult d_unadvise() override { return platform::OLE_E_ADVISENOTSUPPORTED; }
    HResult enum_d_advise() override { return platform::OLE_E_ADVISENOTSUPPORTED; }

private:
    // Format number and aspect equal, a medium bit in common; device and index are not compared.
    std::optional<size_t> find(const FormatEtc& want) const {
        for (size_t i = 0; i < p_.formats.size(); ++i) {
            const auto& f = p_.formats[i];
            if (f.cf_format == want.cf_format && f.aspect == want.aspect && (f.tymed & want.tymed) != 0) return i;
        }
        return std::nullopt;
    }

    const Pasteboard p_;
};

}  // namespace

std::shared_ptr<platform::DataObject> into_data_object(Pasteboard builder) {
    return std::make_shared<PasteboardDataObject>(std::move(builder));
}

}  // namespace vellora::system_api::ole
