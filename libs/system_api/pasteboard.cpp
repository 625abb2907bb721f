/*
 * Puts file lists and text on the clipboard and reads file lists and images back. Writers collect
 * blocks in a Pasteboard, wrap it in a data object, set it and flush it. Readers fetch the current
 * data object, ask it for blocks by format number and leave the parsing to clipboard_format. OLE
 * is set up on the calling thread before either. An absent format is an empty success, while read
 * failures are logged and reduced to one general pasteboard error.
 */
#include "libs/system_api/pasteboard.h"

#include "base/log.h"
#include "libs/system_api/clipboard_formats.h"
#include "libs/system_api/thread_setup.h"

namespace vellora::system_api::pasteboard {

namespace {

namespace cf = clipboard_format;
using platform::FormatEtc;

// The other fields keep the defaults of FormatEtc. Reading and writing both use this function, so
// aspect and medium agree when a data object compares them.
FormatEtc content_format(uint16_t cf_format) {
    FormatEtc f;
    f.cf_format = cf_format;
    return f;
}

constexpr const char* kBadFormat = "The value for pformatetcIn is not valid";

// GetData: the block, none when the format is absent, or the OS error.
Result<std::optional<platform::GlobalBlock>, SystemError> get_block(platform::DataObject& obj, uint16_t cf_format) {
    auto medium = obj.get_data(content_format(cf_format));
    if (medium.ok()) return std::optional<platform::GlobalBlock>(std::move(medium->block));
    // Only this code means that the format is not there. Any other one is a real failure and must
    // not look like an empty clipboard.
    if (medium.error() == platform::DV_E_FORMATETC) {
        log::debug(kLogTarget, kBadFormat);
        return std::optional<platform::GlobalBlock>();
    }
    return err(SystemError::from_os(OsError::from_code(medium.error())));
}

Result<std::optional<ClipboardFiles>, SystemError> read_files_inner(const Services& s) {
    ensure_ole(s);
    auto obj = s.clipboard->get();
    if (!obj.ok()) return err(SystemError::from_os(obj.error()));
    VL_TRY_ASSIGN(auto drop, get_block(**obj, platform::CF_HDROP));
    if (!drop) return std::optional<ClipboardFiles>();

    ClipboardFiles files;
    // A name with a lone surrogate is logged and left out, and the rest are kept. The result can
    // therefore be present with no paths in it.
    for (const auto& units : cf::hdrop_names(*drop)) {
        auto name = cf::utf16_to_utf8_strict(units);
        if (!name.ok()) {
            log::error(kLogTarget, "Error read file list: " + name.error());
            continue;
        }
        files.paths.push_back(std::move(name).value());
    }

    uint16_t effect_format = s.clipboard->register_format(cf::kPreferredDropEffect);
    VL_TRY_ASSIGN(auto effect, get_block(**obj, effect_format));
    // Without an effect block is_move keeps its default. A block of the wrong size fails the whole
    // read, even though the paths were already collected.
    if (effect) {
        VL_TRY_ASSIGN(files.is_move, cf::drop_effect_is_move(*effect));
    }
    return std::optional<ClipboardFiles>(std::move(files));
}

Result<std::optional<RawImage>, SystemError> read_image_inner(const Services& s) {
    ensure_ole(s);
    auto obj = s.clipboard->get();
    if (!obj.ok()) return err(SystemError::from_os(obj.error()));

    // The V5 form first; whatever goes wrong with it, the plain DIB is tried.
    auto v5 = get_block(**obj, platform::CF_DIBV5);
    if (v5.ok() && *v5) {
        auto img = cf::read_dib_block(**v5, true);
        if (img.ok()) return std::optional<RawImage>(std::move(img).value());
    }
    // From here errors count: a failed or unsupported plain DIB is returned, while one from the V5
    // attempt was dropped.
    VL_TRY_ASSIGN(auto dib, get_block(**obj, platform::CF_DIB));
    if (!dib) return std::optional<RawImage>();
    VL_TRY_ASSIGN(RawImage img, cf::read_dib_block(*dib, false));
    return std::optional<RawImage>(std::move(img));
}

}  // namespace

Pasteboard new_builder(const Services& s) {
    ensure_ole(s);
    return {};
}

// formats and media grow together, and entry i of one belongs to entry i of the other. The data
// object finds an index in formats and uses it in media, so neither may be changed alone.
void add_hglobal(Pasteboard& builder, uint16_t cf_format, platform::GlobalBlock block) {
    builder.formats.push_back(content_format(cf_format));
    builder.media.push_back(std::move(block));
}

void set_text(Pasteboard& builder, std::string_view text) {
    add_hglobal(builder, platform::CF_UNICODETEXT, cf::utf16z_text(text));
}

namespace {

Result<void, SystemError> place_on_clipboard(const Services& s, Pasteboard builder) {
    if (!s.clipboard) return err(SystemError::pasteboard());
    auto set = s.clipboard->set(ole::into_data_object(std::move(builder)));
    if (!set.ok()) return err(SystemError::from_os(set.error()));
    // Flushing acts on the object just set, so it must come second. If it fails, the caller gets
    // an error although set has already succeeded.
    auto flushed = s.clipboard->flush();
    if (!flushed.ok()) return err(SystemError::from_os(flushed.error()));
    return {};
}

}  // namespace

Result<void, SystemError> copy_files(const Services& s, const std::vector<std::string>& paths) {
    Pasteboard b = new_builder(s);
    add_hglobal(b, platform::CF_HDROP, cf::hdrop_block(paths));
    return place_on_clipboard(s, std::move(b));
}

Result<void, SystemError> copy_text(const Services& s, const std::vector<std::string>& lines) {
    // No lines leave the clipboard as it was, while a single empty line still replaces its content
    // with empty text.
    if (lines.empty()) return {};
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The break goes between lines and not after the last: "a" and "b" give "a\r\nb".
        if (i) text += "\r\n";
        text += lines[i];
    }
    Pasteboard b = new_builder(s);
    set_text(b, text);
    return place_on_clipboard(s, std::move(b));
}

// Only OS errors leave their details in the log. For other kinds, such as an unsupported image,
// the details end here, because the caller gets the general error.
SystemError log_clipboard_error(const SystemError& e) {
    if (e.kind == SystemErrorKind::OS) log::error(kLogTarget, "Clipboard error: " + e.os.display());
    return SystemError::pasteboard();
}

Result<std::optional<ClipboardFiles>, SystemError> read_files(const Services& s) {
    auto r = read_files_inner(s);
    if (!r.ok()) return err(log_clipboard_error(r.error()));
    return r;
}

Result<std::optional<RawImage>, SystemError> read_image(const Services& s) {
    auto r = read_image_inner(s);
    if (!r.ok()) return err(log_clipboard_error(r.error()));
    return r;
}

}  // namespace vellora::system_api::pasteboard
