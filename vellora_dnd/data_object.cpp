/*
 * Keeps the offered formats and their data in two parallel lists and answers requests by searching
 * the first. Most calls go through find_format(), whose index selects both the description and the
 * medium. Data enters through add_format(), directly or from set_data(), and leaves through
 * get_data() as a copy or a shared object. Stored mediums stay until destruction.
 */
#include "vellora_dnd/data_object.h"

namespace vellora::dnd {

using platform::DV_E_FORMATETC;
using platform::E_NOTIMPL;
using platform::E_OUTOFMEMORY;
using platform::HResult;
using platform::S_OK;
using platform::TYMED_HGLOBAL;
using platform::TYMED_ISTORAGE;
using platform::TYMED_ISTREAM;

DragDataObject::DragDataObject(platform::OleMemory& memory, std::shared_ptr<bool> in_first_target,
                               uint16_t custom_format)
    : memory_(memory),
      in_first_target_(std::move(in_first_target)),
      custom_format_(custom_format) {}

DragDataObject::~DragDataObject() {
    for (auto& m : mediums_) memory_.release_stg_medium(m);
}

// Takes over the medium. Both lists grow together, since an index into one is used for the other.
void DragDataObject::add_format(uint16_t format, platform::StgMedium medium) {
    platform::FormatEtc f;
    f.cf_format = format;
    f.has_target_device = false;
    f.aspect = platform::DVASPECT_CONTENT;
    f.lindex = -1;
    f.tymed = medium.tymed;
    formats_.push_back(f);
    mediums_.push_back(std::move(medium));
}

std::optional<std::size_t> DragDataObject::find_format(const platform::FormatEtc& requested) const {
    // The flag is read at each lookup, so a change made by its other holder shows at once in
    // get_data() and query_get_data().
    if (requested.cf_format == custom_format_ && !*in_first_target_) return std::nullopt;
    for (std::size_t i = 0; i < formats_.size(); ++i) {
        const auto& f = formats_[i];
        // tymed is a bit mask: a request for global memory or a stream matches a format stored as
        // either. The aspect must be equal; lindex and the target device are not compared.
        if ((f.tymed & requested.tymed) && f.cf_format == requested.cf_format &&
            f.aspect == requested.aspect)
            return i;
    }
    return std::nullopt;
}

HResult DragDataObject::query_interface(platform::InterfaceId iid) {
    using platform::InterfaceId;
    return (iid == InterfaceId::unknown || iid == InterfaceId::data_object)
               ? S_OK
               : platform::E_NOINTERFACE;
}

Result<platform::StgMedium, HResult> DragDataObject::get_data(const platform::FormatEtc& format) {
    auto i = find_format(format);
    if (!i) return err(DV_E_FORMATETC);
    const platform::StgMedium& stored = mediums_[*i];
    platform::StgMedium out{stored.tymed, {}, stored.has_release_object};
    // Global memory is duplicated so the receiver can release its medium without freeing the
    // stored one, and the same format can be fetched again.
    if (stored.tymed == TYMED_HGLOBAL) {
        auto copy = memory_.duplicate_data(stored.block, formats_[*i].cf_format);
        if (!copy) return err(E_OUTOFMEMORY);
        out.block = std::move(*copy);
    } else if (stored.tymed == TYMED_ISTREAM || stored.tymed == TYMED_ISTORAGE) {
        out.block = stored.block;  // the same object, one more reference
    } else {
        return err(DV_E_FORMATETC);
    }
    return out;
}

// Filling a medium supplied by the caller is not offered for any format.
HResult DragDataObject::get_data_here(const platform::FormatEtc&, platform::StgMedium&) {
    return DV_E_FORMATETC;
}

HResult DragDataObject::query_get_data(const platform::FormatEtc& format) {
    return find_format(format) ? S_OK : DV_E_FORMATETC;
}

Result<platform::FormatEtc, HResult> DragDataObject::get_canonical_format_etc(
    const platform::FormatEtc& format) {
    auto i = find_format(format);
    if (!i) return err(DV_E_FORMATETC);
    return formats_[*i];
}

HResult DragDataObject::set_data(const platform::FormatEtc& format, platform::StgMedium medium,
                                 bool release) {
    // With release set, the medium now belongs to this object and is stored as it came. Otherwise
    // the caller keeps its own, so global memory is duplicated first, while streams and storages
    // are shared.
    if (!release) {
        if (medium.tymed == TYMED_HGLOBAL) {
            auto copy = memory_.duplicate_data(medium.block, format.cf_format);
            if (!copy) return E_OUTOFMEMORY;  // nothing stored, and the caller is told
            medium.block = std::move(*copy);
        } else if (medium.tymed != TYMED_ISTREAM && medium.tymed != TYMED_ISTORAGE) {
            return S_OK;
        }
    }
    // A second medium of a format is stored too; lookups keep finding the first.
    add_format(format.cf_format, std::move(medium));
    return S_OK;
}

Result<std::vector<platform::FormatEtc>, HResult> DragDataObject::enum_format_etc(
    platform::DataDir direction) {
    // Only the formats that can be read are listed. The list is complete: it includes the custom
    // format even while find_format() hides it.
    if (direction != platform::DataDir::get) return err(E_NOTIMPL);
    return memory_.create_std_enum_fmt_etc(formats_);
}

// No change notifications: all three advise calls give the same refusal.
HResult DragDataObject::d_advise() { return platform::OLE_E_ADVISENOTSUPPORTED; }
HResult DragDataObject::d_unadvise() { return platform::OLE_E_ADVISENOTSUPPORTED; }
HResult DragDataObject::enum_d_advise() { return platform::OLE_E_ADVISENOTSUPPORTED; }

}  // namespace vellora::dnd
