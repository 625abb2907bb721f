// The clipboard and its data objects. A DataObject offers formats, each a
// (format, aspect, medium) description with a memory block behind it; the
// Clipboard holds one data object at a time. There is no desktop clipboard
// reachable headless, so the Linux clipboard is an in-process model: setting
// keeps the object, flushing copies every offered format out of it into a
// clipboard-owned snapshot, and reading hands back what is held.
// ScriptedDataObject lets tests offer arbitrary blocks and failures.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/clipboard_formats.h"
#include "platform/os_error.h"

namespace vellora::platform {

inline constexpr uint32_t DVASPECT_CONTENT = 1;
inline constexpr uint32_t TYMED_HGLOBAL = 1;
inline constexpr uint32_t TYMED_FILE = 2;
inline constexpr uint32_t TYMED_ISTREAM = 4;
inline constexpr uint32_t TYMED_ISTORAGE = 8;

enum class DataDir { get = 1, set = 2 };
enum class InterfaceId { unknown, data_object, agile_object, drop_source, drop_source_notify, other };

// A memory block; owning it by value is owning the global handle.
using GlobalBlock = std::vector<uint8_t>;

struct FormatEtc {
    uint16_t cf_format = 0;
    bool has_target_device = false;  // ptd
    uint32_t aspect = DVASPECT_CONTENT;
    int32_t lindex = -1;
    uint32_t tymed = TYMED_HGLOBAL;

    bool operator==(const FormatEtc&) const = default;
};

struct StgMedium {
    uint32_t tymed = TYMED_HGLOBAL;
    GlobalBlock block;
    bool has_release_object = false;
};

class DataObject {
public:
    virtual ~DataObject() = default;
    virtual HResult query_interface(InterfaceId iid) = 0;
    virtual Result<StgMedium, HResult> get_data(const FormatEtc& format) = 0;
    virtual HResult get_data_here(const FormatEtc& format, StgMedium& medium) = 0;
    virtual HResult query_get_data(const FormatEtc& format) = 0;
    virtual Result<FormatEtc, HResult> get_canonical_format_etc(const FormatEtc& format) = 0;
    virtual HResult set_data(const FormatEtc& format, StgMedium medium, bool release) = 0;
    virtual Result<std::vector<FormatEtc>, HResult> enum_format_etc(DataDir direction) = 0;
    virtual HResult d_advise() = 0;
    virtual HResult d_unadvise() = 0;
    virtual HResult enum_d_advise() = 0;
};

class Clipboard {
public:
    virtual ~Clipboard() = default;
    virtual Result<std::shared_ptr<DataObject>, OsError> get() = 0;
    virtual Result<void, OsError> set(std::shared_ptr<DataObject> object) = 0;
    virtual Result<void, OsError> flush() = 0;
    // A process-wide number for a named format, the same for the same name
    // (the numbers of `clipboard_formats()`).
    virtual uint16_t register_format(std::string_view name) = 0;
};

// A data object over fixed blocks, with scripted failures per format.
// Matching: format number, aspect and a shared medium bit.
class ScriptedDataObject : public DataObject {
public:
    void offer(uint16_t cf_format, GlobalBlock block, uint32_t tymed = TYMED_HGLOBAL);
    void fail(uint16_t cf_format, HResult code);  // get_data of this format fails with code

    HResult query_interface(InterfaceId iid) override;
    Result<StgMedium, HResult> get_data(const FormatEtc& format) override;
    HResult get_data_here(const FormatEtc& format, StgMedium& medium) override;
    HResult query_get_data(const FormatEtc& format) override;
    Result<FormatEtc, HResult> get_canonical_format_etc(const FormatEtc& format) override;
    HResult set_data(const FormatEtc& format, StgMedium medium, bool release) override;
    Result<std::vector<FormatEtc>, HResult> enum_format_etc(DataDir direction) override;
    HResult d_advise() override { return OLE_E_ADVISENOTSUPPORTED; }
    HResult d_unadvise() override { return OLE_E_ADVISENOTSUPPORTED; }
    HResult enum_d_advise() override { return OLE_E_ADVISENOTSUPPORTED; }

    std::vector<uint16_t> requested() const;

private:
    struct Offer {
        FormatEtc format;
        GlobalBlock block;
    };
    const Offer* find(const FormatEtc& f) const;
    mutable std::mutex mu_;
    std::vector<Offer> offers_;
    std::map<uint16_t, HResult> failures_;
    std::vector<uint16_t> requested_;
};

// The in-process clipboard.
class InProcessClipboard : public Clipboard {
public:
    Result<std::shared_ptr<DataObject>, OsError> get() override;
    Result<void, OsError> set(std::shared_ptr<DataObject> object) override;
    Result<void, OsError> flush() override;
    uint16_t register_format(std::string_view name) override;

    // Whether the clipboard still holds the caller's object (not flushed).
    bool holds(const DataObject* object) const;

private:
    mutable std::mutex mu_;
    std::shared_ptr<DataObject> current_;
};

Clipboard& linux_clipboard();

// An in-process clipboard that also records the calls made on it.
class RecordingClipboard : public InProcessClipboard {
public:
    Result<std::shared_ptr<DataObject>, OsError> get() override;
    Result<void, OsError> set(std::shared_ptr<DataObject> object) override;
    Result<void, OsError> flush() override;

    void fail_get(OsError e);
    std::vector<std::string> calls() const;

private:
    mutable std::mutex rec_mu_;
    std::vector<std::string> calls_;
    std::optional<OsError> get_error_;
};

}  // namespace vellora::platform
