/*
 * Data goes in through offer() on a data object, and the clipboard keeps a shared pointer to the
 * object set last. flush() reads that object through its own interface and swaps in a copy, so the
 * clipboard no longer depends on the original. Each class guards its state with its own mutex, and
 * the recording clipboard logs a call before passing it to the in-process one.
 */
#include "platform/clipboard.h"

#include "platform/clipboard_formats.h"

namespace vellora::platform {

void ScriptedDataObject::offer(uint16_t cf, GlobalBlock block, uint32_t tymed) {
    std::lock_guard lock(mu_);
    FormatEtc f;
    f.cf_format = cf;
    f.tymed = tymed;
    offers_.push_back({f, std::move(block)});
}

// A later code for the same format replaces the earlier one. Only get_data consults it, so
// query_get_data still answers S_OK for an offered format that is set to fail.
void ScriptedDataObject::fail(uint16_t cf, HResult code) {
    std::lock_guard lock(mu_);
    failures_[cf] = code;
}

// Call with mu_ held and keep it while using the result, which points into offers_ and dangles if
// offer() makes the vector grow. The first match in offer order wins; an offer with tymed 5
// answers a request for 1 or 4 but not 2.
const ScriptedDataObject::Offer* ScriptedDataObject::find(const FormatEtc& f) const {
    for (const auto& o : offers_)
        if (o.format.cf_format == f.cf_format && o.format.aspect == f.aspect && (o.format.tymed & f.tymed)) return &o;
    return nullptr;
}

HResult ScriptedDataObject::query_interface(InterfaceId iid) {
    return (iid == InterfaceId::unknown || iid == InterfaceId::data_object) ? S_OK : E_NOINTERFACE;
}

Result<StgMedium, HResult> ScriptedDataObject::get_data(const FormatEtc& f) {
    std::lock_guard lock(mu_);
    // Noted before the outcome is known, so refused formats appear in requested() too.
    requested_.push_back(f.cf_format);
    if (auto it = failures_.find(f.cf_format); it != failures_.end()) return err(it->second);
    const Offer* o = find(f);
    if (!o) return err(DV_E_FORMATETC);
    return StgMedium{TYMED_HGLOBAL, o->block, false};
}

HResult ScriptedDataObject::get_data_here(const FormatEtc&, StgMedium&) { return DV_E_FORMATETC; }

HResult ScriptedDataObject::query_get_data(const FormatEtc& f) {
    std::lock_guard lock(mu_);
    return find(f) ? S_OK : DV_E_FORMATETC;
}

Result<FormatEtc, HResult> ScriptedDataObject::get_canonical_format_etc(const FormatEtc& f) {
    std::lock_guard lock(mu_);
    const Offer* o = find(f);
    if (!o) return err(DV_E_FORMATETC);
    return o->format;
}

HResult ScriptedDataObject::set_data(const FormatEtc&, StgMedium, bool) { return E_NOTIMPL; }

Result<std::vector<FormatEtc>, HResult> ScriptedDataObject::enum_format_etc(DataDir direction) {
    if (direction != DataDir::get) return err(E_NOTIMPL);
    std::lock_guard lock(mu_);
    std::vector<FormatEtc> out;
    for (const auto& o : offers_) out.push_back(o.format);
    return out;
}

std::vector<uint16_t> ScriptedDataObject::requested() const {
    std::lock_guard lock(mu_);
    return requested_;
}

Result<std::shared_ptr<DataObject>, OsError> InProcessClipboard::get() {
    std::lock_guard lock(mu_);
    if (current_) return current_;
    // An empty clipboard still hands out an object; it offers nothing.
    return std::shared_ptr<DataObject>(std::make_shared<ScriptedDataObject>());
}

Result<void, OsError> InProcessClipboard::set(std::shared_ptr<DataObject> object) {
    std::lock_guard lock(mu_);
    current_ = std::move(object);
    return {};
}

Result<void, OsError> InProcessClipboard::flush() {
    std::shared_ptr<DataObject> source;
    {
        // The lock covers only the pointer copy: the source's methods run without it, so they may
        // call this clipboard without locking mu_ twice.
        std::lock_guard lock(mu_);
        source = current_;
    }
    if (!source) return {};
    auto formats = source->enum_format_etc(DataDir::get);
    if (!formats.ok()) return err(OsError::from_code(formats.error()));
    auto snapshot = std::make_shared<ScriptedDataObject>();
    for (const auto& f : *formats) {
        auto medium = source->get_data(f);
        // One failing format ends the flush before the swap, leaving the original object in place.
        if (!medium.ok()) return err(OsError::from_code(medium.error()));
        snapshot->offer(f.cf_format, std::move(medium->block), TYMED_HGLOBAL);
    }
    std::lock_guard lock(mu_);
    // A set() made during the copying wins, and the snapshot is dropped. After the swap, holds()
    // answers false for the original.
    if (current_ == source) current_ = std::move(snapshot);
    return {};
}

uint16_t InProcessClipboard::register_format(std::string_view name) {
    return clipboard_formats().register_format(name);
}

bool InProcessClipboard::holds(const DataObject* object) const {
    std::lock_guard lock(mu_);
    return current_.get() == object;
}

Clipboard& linux_clipboard() {
    // Never deleted, so the reference stays valid while other statics are destroyed at exit.
    static InProcessClipboard* c = new InProcessClipboard();
    return *c;
}

Result<std::shared_ptr<DataObject>, OsError> RecordingClipboard::get() {
    {
        std::lock_guard lock(rec_mu_);
        calls_.push_back("get");
        // The error stays set, so each get() after fail_get() fails.
        if (get_error_) return err(*get_error_);
    }
    return InProcessClipboard::get();
}

Result<void, OsError> RecordingClipboard::set(std::shared_ptr<DataObject> object) {
    {
        std::lock_guard lock(rec_mu_);
        calls_.push_back("set");
    }
    return InProcessClipboard::set(std::move(object));
}

Result<void, OsError> RecordingClipboard::flush() {
    {
        std::lock_guard lock(rec_mu_);
        calls_.push_back("flush");
    }
    return InProcessClipboard::flush();
}

void RecordingClipboard::fail_get(OsError e) {
    std::lock_guard lock(rec_mu_);
    get_error_ = std::move(e);
}

std::vector<std::string> RecordingClipboard::calls() const {
    std::lock_guard lock(rec_mu_);
    return calls_;
}

}  // namespace vellora::platform
