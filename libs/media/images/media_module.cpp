// The module is looked for next to the running executable (where the program
// is built and run from), then in the build tree's folder of it, where the
// test programs of the other folders find it.
#include "libs/media/images/media_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "libs/media/error.h"
#include "libs/media/images/decode.h"
#include "libs/media/images/pdf_metadata.h"

namespace vellora::media::images {
namespace {

// Loads the media module as a shared library on first use and sends PDF metadata reads and OpenEXR
// decodes through its function table. The loader turns a list of candidate paths into either a
// table pointer or a failure text, and media_module() keeps that one result in a static. Both
// readers test the pointer first and hand the stored text back in their own error form.
std::filesystem::path executable_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe.parent_path();
}

MediaModule load_media_module() {
    MediaModule out;
    std::vector<std::filesystem::path> places;
    if (auto dir = executable_dir(); !dir.empty()) places.push_back(dir / module::kFileName);
#ifdef VL_MEDIA_MODULE_BUILD_DIR
    const auto built = std::filesystem::path(VL_MEDIA_MODULE_BUILD_DIR) / module::kFileName;
    // Run from the build tree, both places can be the same path, which is then tried and listed in
    // the failure text once.
    if (places.empty() || places.front() != built) places.push_back(built);
#endif
    const std::filesystem::path* found = nullptr;
    for (const auto& p : places) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(p, ec)) {
            found = &p;
            break;
        }
    }
    std::string what = "The media module ";
    what.append(module::kFileName).append(" (PDF and OpenEXR reading)");
    if (!found) {
        out.failure = std::move(what);
        out.failure += " was not found; looked at";
        for (const auto& p : places) out.failure.append(" ").append(p.string());
        return out;
    }
    // Its PDF and OpenEXR libraries come in with it; a missing one is named by dlerror.
    void* lib = ::dlopen(found->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        // dlerror is read at once, since a later dl call could replace or clear its text.
        const char* why = ::dlerror();
        out.failure = std::move(what);
        out.failure.append(" could not be loaded from ").append(found->string());
        if (why) out.failure.append(": ").append(why);
        return out;
    }
    auto entry = reinterpret_cast<decltype(&::vl_media_module_api)>(::dlsym(lib, module::kEntrySymbol));
    // A missing entry symbol leaves api null and so ends in the same failure as a wrong version.
    const module::Api* api = entry ? entry() : nullptr;
    // The version is compared before a table function is called, as those calls rely on the layout
    // this build was compiled with.
    if (!api || api->version != module::kApiVersion) {
        out.failure = std::move(what);
        out.failure.append(" at ").append(found->string()).append(" is not the one of this build");
        return out;
    }
    out.api = api;
    return out;
}

}  // namespace

const MediaModule& media_module() {
    // Initialised once even with concurrent first callers. A failed load is kept too, so later
    // calls repeat its text without searching again.
    static const MediaModule loaded = load_media_module();
    return loaded;
}

namespace adobe {

PdfMetadata read_pdf_metadata(const std::uint8_t* data, std::size_t size, std::size_t cap) {
    const MediaModule& m = media_module();
    if (!m.api) {
        PdfMetadata r;
        r.status = PdfMetadata::Status::Unavailable;
        r.error = m.failure;
        return r;
    }
    return m.api->read_pdf_metadata(data, size, cap);
}

}  // namespace adobe

ImageResult decode_exr(std::span<const std::uint8_t> data) {
    const MediaModule& m = media_module();
    if (!m.api) return err(MediaError::image(m.failure));
    // fits_budget goes along as a function pointer, so the limit stays defined on this side of the
    // module.
    module::ExrImage r = m.api->decode_exr(data.data(), data.size(), &fits_budget);
    switch (r.status) {
        case module::ExrImage::Status::Decoded: break;
        case module::ExrImage::Status::OverBudget: return err(image_error::limits());
        case module::ExrImage::Status::Failed: return err(image_error::decoding("OpenEXR", r.error));
    }
    return DecodedImage{r.width, r.height, r.alpha ? ColorType::Rgba32F : ColorType::Rgb32F, std::move(r.pixels)};
}

}  // namespace vellora::media::images
