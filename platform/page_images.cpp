/*
 * Turns an SVG, an XPM or the first page of a PDF or PostScript file into straight-alpha BGRA
 * pixels. page_format picks the kind from the file's first bytes and its path, and
 * render_page_image dispatches on it. SVG and PDF are drawn on a cairo Canvas by libraries loaded
 * at first use; PostScript goes to a Ghostscript child with limits and a private folder, whose PPM
 * is read back; XPM is decoded here at its own size. The other three are scaled by fit_page, and
 * each holds its own process-wide mutex while rendering.
 */
#include "platform/page_images.h"

#include <cairo.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <librsvg/rsvg.h>
#include <poppler.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "platform/file_system.h"
#include "platform/spawn.h"

namespace vellora::platform {
namespace {

// Whole-file reads of text formats stop here; a larger SVG or XPM is refused.
constexpr uint64_t kMaxTextBytes = uint64_t{64} << 20;
// Ghostscript's limits: address space, CPU time, output file, wall clock.
constexpr rlim_t kGsMemory = rlim_t{1} << 30;
constexpr rlim_t kGsCpuSeconds = 20;
// At three bytes a pixel, 64 MiB holds a PPM of about 22 million pixels.
constexpr rlim_t kGsOutputBytes = rlim_t{64} << 20;
// Longer than the CPU limit, and needed beside it: a child that sleeps or waits uses no CPU time.
constexpr auto kGsWallClock = std::chrono::seconds(30);

OsError bad_image() { return OsError::from_code(WINCODEC_ERR_BADIMAGE); }
OsError unavailable(std::string text) { return OsError::fail(std::move(text)); }

// The length is compared first, so a head shorter than the mark is no match rather than a read
// past its end.
bool starts(std::span<const uint8_t> b, size_t at, std::string_view s) {
    return b.size() >= at + s.size() && std::memcmp(b.data() + at, s.data(), s.size()) == 0;
}

// A dot before the last slash belongs to a folder: "/a.b/file" gives an empty extension,
// "/a/X.SVG" gives "svg". Only ASCII letters are folded, whatever the locale.
std::string lower_extension(const std::string& path) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string e = path.substr(dot + 1);
    for (char& c : e)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return e;
}

// A zero value would come out of from_errno as E_FAIL; EIO keeps it an errno code.
OsError io_error(const std::error_code& e) { return OsError::from_errno(e.value() ? e.value() : EIO); }

// Reads until a read returns nothing instead of asking for the size beforehand, so the cap also
// holds for a file that grows meanwhile.
Result<std::vector<uint8_t>, OsError> read_capped(FileSystem& files, const std::string& path) {
    auto fd = files.open(path, O_RDONLY);
    if (!fd) return err(io_error(fd.error()));
    std::vector<uint8_t> out;
    char buf[65536];
    for (;;) {
        auto n = files.read(fd->get(), buf, sizeof buf);
        if (!n) return err(io_error(n.error()));
        if (*n == 0) break;
        out.insert(out.end(), buf, buf + *n);
        // Tested after the append: the buffer passes the cap by at most one 64 KiB chunk, and a
        // file of exactly 64 MiB is accepted.
        if (out.size() > kMaxTextBytes) return err(OsError::from_code(E_OUTOFMEMORY));
    }
    return out;
}

// The box of (w, h) points scaled to fit max_w × max_h, at least one pixel.
bool fit_page(double w, double h, uint32_t max_w, uint32_t max_h, uint32_t& out_w, uint32_t& out_h, double& scale) {
    // The comparisons are written negated so that NaN, for which every comparison is false, is
    // refused too. The sizes come from the document and may be anything.
    if (!(w > 0) || !(h > 0) || !std::isfinite(w) || !std::isfinite(h) || max_w == 0 || max_h == 0) return false;
    // The smaller ratio keeps both sides inside the box: 612 × 792 points in 256 × 256 give
    // min(0.418, 0.323), so 198 × 256 pixels. A small page is enlarged the same way.
    scale = std::min(max_w / w, max_h / h);
    // A very flat page would round to no rows: 1000 × 1 in 100 × 100 has a height of 0.1, which is
    // raised to 1.
    out_w = static_cast<uint32_t>(std::clamp(std::lround(w * scale), 1L, static_cast<long>(max_w)));
    out_h = static_cast<uint32_t>(std::clamp(std::lround(h * scale), 1L, static_cast<long>(max_h)));
    // Multiplied in 64 bits, since two 32-bit sides can overflow 32 bits.
    return uint64_t{out_w} * out_h <= kMaxPagePixels;
}

// librsvg, poppler and cairo are opened with the first SVG or PDF; the
// handles stay open for the life of the process.
#define VL_CAIRO_FUNCTIONS(X)                                                                             \
    X(cairo_image_surface_create) X(cairo_image_surface_get_data) X(cairo_image_surface_get_stride)      \
    X(cairo_surface_status) X(cairo_surface_flush) X(cairo_surface_destroy) X(cairo_create)             \
    X(cairo_destroy) X(cairo_status) X(cairo_scale) X(cairo_set_source_rgb) X(cairo_paint)
#define VL_GLIB_FUNCTIONS(X) X(g_error_free)
#define VL_GOBJECT_FUNCTIONS(X) X(g_object_unref)
#define VL_RSVG_FUNCTIONS(X)                                                                              \
    X(rsvg_handle_new_from_data) X(rsvg_handle_get_intrinsic_size_in_pixels)                              \
    X(rsvg_handle_get_intrinsic_dimensions) X(rsvg_handle_render_document)
#define VL_POPPLER_FUNCTIONS(X)                                                                           \
    X(poppler_document_new_from_fd) X(poppler_document_get_n_pages) X(poppler_document_get_page)       \
    X(poppler_page_get_size) X(poppler_page_render)

// decltype takes the pointer type from the library's header without using the function, so the
// program needs no link to the library. A name added to a list above becomes both a member and a
// symbol to load.
#define VL_PAGE_MEMBER(fn) decltype(&::fn) fn = nullptr;
// An empty failure means that all functions were found. Otherwise it holds the first reason and
// some pointers may be null, so callers test it before calling through any of them. As the common
// base, it lets Canvas work with both library sets.
struct PageLibs {
    VL_CAIRO_FUNCTIONS(VL_PAGE_MEMBER)
    VL_GLIB_FUNCTIONS(VL_PAGE_MEMBER)
    VL_GOBJECT_FUNCTIONS(VL_PAGE_MEMBER)
    std::string failure;
};
struct SvgLib : PageLibs {
    VL_RSVG_FUNCTIONS(VL_PAGE_MEMBER)
};
struct PdfLib : PageLibs {
    VL_POPPLER_FUNCTIONS(VL_PAGE_MEMBER)
};
#undef VL_PAGE_MEMBER

// RTLD_NOW makes an unresolved symbol fail here and not in the middle of a render; RTLD_LOCAL
// keeps the library's names out of later lookups by others.
void* open_lib(const char* soname, std::string& failure) {
    void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!lib && failure.empty()) {
        // dlerror clears its text when read, so it is called once and the result kept.
        const char* why = ::dlerror();
        failure = std::string("Library ") + soname + " could not be loaded" + (why ? std::string(": ") + why : "");
    }
    return lib;
}

// Relies on out, lib and soname of the function it is used in, and returns from that function at
// the first missing name. soname has to be set anew before each list, or the failure text would
// blame the wrong library.
#define VL_PAGE_LOAD(fn)                                                              \
    out.fn = reinterpret_cast<decltype(&::fn)>(::dlsym(lib, #fn));                    \
    if (!out.fn) {                                                                    \
        out.failure = std::string("Library ") + soname + " has no function " #fn;     \
        return;                                                                       \
    }

void load_common(PageLibs& out) {
    const char* soname = "libcairo.so.2";
    void* lib = open_lib(soname, out.failure);
    if (!lib) return;
    VL_CAIRO_FUNCTIONS(VL_PAGE_LOAD)
    soname = "libglib-2.0.so.0";
    if (!(lib = open_lib(soname, out.failure))) return;
    VL_GLIB_FUNCTIONS(VL_PAGE_LOAD)
    soname = "libgobject-2.0.so.0";
    if (!(lib = open_lib(soname, out.failure))) return;
    VL_GOBJECT_FUNCTIONS(VL_PAGE_LOAD)
}

void load_svg(SvgLib& out) {
    load_common(out);
    // The return inside the load macro leaves load_common only, so its failure has to be looked at
    // here.
    if (!out.failure.empty()) return;
    const char* soname = "librsvg-2.so.2";
    void* lib = open_lib(soname, out.failure);
    if (!lib) return;
    VL_RSVG_FUNCTIONS(VL_PAGE_LOAD)
}

void load_pdf(PdfLib& out) {
    load_common(out);
    if (!out.failure.empty()) return;
    const char* soname = "libpoppler-glib.so.8";
    void* lib = open_lib(soname, out.failure);
    if (!lib) return;
    VL_POPPLER_FUNCTIONS(VL_PAGE_LOAD)
}
#undef VL_PAGE_LOAD

// The static is initialised once, even when threads race for it. A failure is kept as well: a
// library installed later is found only after a restart.
const SvgLib& svg_lib() {
    static const SvgLib loaded = [] {
        SvgLib l;
        load_svg(l);
        return l;
    }();
    return loaded;
}

const PdfLib& pdf_lib() {
    static const PdfLib loaded = [] {
        PdfLib l;
        load_pdf(l);
        return l;
    }();
    return loaded;
}

// One render of each kind at a time: the libraries' shared caches are not
// all safe across threads, and it bounds the memory of large pages.
std::mutex& svg_mutex() {
    static std::mutex m;
    return m;
}
std::mutex& pdf_mutex() {
    static std::mutex m;
    return m;
}
std::mutex& gs_mutex() {
    static std::mutex m;
    return m;
}

// A cairo ARGB32 surface (premultiplied, native order) and its context.
struct Canvas {
    // A reference, so the library set must outlive the canvas; svg_lib() and pdf_lib() return
    // statics, which do.
    const PageLibs& lib;
    cairo_surface_t* surface = nullptr;
    cairo_t* cr = nullptr;
    Canvas(const PageLibs& l, uint32_t w, uint32_t h) : lib(l) {
        surface = lib.cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(w), static_cast<int>(h));
        // Cairo reports a failed creation through an error surface, not a null pointer, so the
        // status is what tells. The context then stays null and ok() is false.
        if (lib.cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) cr = lib.cairo_create(surface);
    }
    ~Canvas() {
        if (cr) lib.cairo_destroy(cr);
        if (surface) lib.cairo_surface_destroy(surface);
    }
    bool ok() const { return cr && lib.cairo_status(cr) == CAIRO_STATUS_SUCCESS; }

    // Straight-alpha BGRA rows.
    Result<BitmapSource, OsError> frame(uint32_t w, uint32_t h) const {
        // Drawing may still be pending in cairo; the flush brings it into memory before the pixels
        // are read directly.
        lib.cairo_surface_flush(surface);
        const uint8_t* data = lib.cairo_image_surface_get_data(surface);
        const int stride = lib.cairo_image_surface_get_stride(surface);
        // Cairo may pad its rows, so the stride can exceed four bytes a pixel but must not be
        // less. Source rows step by the stride, output rows by w * 4.
        if (!data || stride < static_cast<int>(w) * 4) return err(bad_image());
        BitmapSource out;
        out.format = PixelFormat::bgra32;
        out.width = w;
        out.height = h;
        out.pixels.resize(size_t{w} * h * 4);
        for (uint32_t y = 0; y < h; ++y) {
            const uint32_t* src = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(stride) * y);
            uint8_t* dst = out.pixels.data() + size_t{w} * 4 * y;
            for (uint32_t x = 0; x < w; ++x) {
                // Read as a whole 32-bit value, alpha is in the top byte on either byte order; the
                // output bytes are then written one by one as B, G, R, A.
                const uint32_t p = src[x];
                const uint32_t a = p >> 24;
                // Undoes the premultiplication, rounding to nearest: alpha 128 with a stored 64
                // gives (64 * 255 + 64) / 128 = 128. Alpha 0 has no colour to recover and would
                // divide by zero; the minimum caps a channel stored larger than its alpha.
                auto un = [a](uint32_t c) { return a == 0 ? 0u : std::min(255u, (c * 255 + a / 2) / a); };
                dst[x * 4 + 0] = static_cast<uint8_t>(un(p & 0xFF));
                dst[x * 4 + 1] = static_cast<uint8_t>(un((p >> 8) & 0xFF));
                dst[x * 4 + 2] = static_cast<uint8_t>(un((p >> 16) & 0xFF));
                dst[x * 4 + 3] = static_cast<uint8_t>(a);
            }
        }
        return out;
    }
};

Result<BitmapSource, OsError> render_svg(FileSystem& files, const std::string& path, uint32_t max_w, uint32_t max_h) {
    const SvgLib& lib = svg_lib();
    if (!lib.failure.empty()) return err(unavailable(lib.failure));
    // Read before the lock is taken, so a slow disk does not hold up other SVG renders.
    VL_TRY_ASSIGN(std::vector<uint8_t> bytes, read_capped(files, path));
    std::lock_guard lock(svg_mutex());
    // No base file is given, so references to other files or the network
    // cannot be followed; the library's own limits on elements stay on.
    GError* error = nullptr;
    RsvgHandle* handle = lib.rsvg_handle_new_from_data(bytes.data(), bytes.size(), &error);
    // By GLib's convention an error is set only when the call fails, and a failed load returns
    // below; error is therefore still null when the drawing call gets it.
    if (error) lib.g_error_free(error);
    if (!handle) return err(bad_image());
    // Drops the handle on every way out. Being declared after the lock, it runs while the lock is
    // still held.
    struct Release {
        const SvgLib& lib;
        RsvgHandle* h;
        ~Release() { lib.g_object_unref(h); }
    } release{lib, handle};
    double w = 0, h = 0;
    // Fails when the width or height cannot be turned into pixels, as with percentages. The view
    // box then supplies the proportions: one of 24 × 12 in a 256 × 256 limit becomes 256 × 128.
    if (!lib.rsvg_handle_get_intrinsic_size_in_pixels(handle, &w, &h)) {
        gboolean has_w = FALSE, has_h = FALSE, has_box = FALSE;
        RsvgLength lw{}, lh{};
        RsvgRectangle box{};
        lib.rsvg_handle_get_intrinsic_dimensions(handle, &has_w, &lw, &has_h, &lh, &has_box, &box);
        if (has_box) {
            w = box.width;
            h = box.height;
        } else {
            w = h = 1;  // relative sizes and no view box: a square
        }
    }
    uint32_t ow = 0, oh = 0;
    double scale = 0;
    if (!fit_page(w, h, max_w, max_h, ow, oh, scale)) return err(bad_image());
    Canvas canvas(lib, ow, oh);
    if (!canvas.ok()) return err(OsError::from_code(E_OUTOFMEMORY));
    // librsvg fits the document into this viewport itself, so scale is not applied to the context
    // as it is in render_pdf.
    const RsvgRectangle viewport{0, 0, static_cast<double>(ow), static_cast<double>(oh)};
    const gboolean drawn = lib.rsvg_handle_render_document(handle, canvas.cr, &viewport, &error);
    // The drawing call can set an error of its own, which has to be freed whatever drawn says.
    if (error) lib.g_error_free(error);
    if (!drawn) return err(bad_image());
    return canvas.frame(ow, oh);
}

Result<BitmapSource, OsError> render_pdf(FileSystem& files, const std::string& path, uint32_t max_w, uint32_t max_h) {
    const PdfLib& lib = pdf_lib();
    if (!lib.failure.empty()) return err(unavailable(lib.failure));
    auto fd = files.open(path, O_RDONLY);
    if (!fd) return err(io_error(fd.error()));
    // Taken after the open but before the document is made, and held until the page, the document
    // and the canvas are gone.
    std::lock_guard lock(pdf_mutex());
    GError* error = nullptr;
    // The document owns the descriptor from here on and closes it.
    PopplerDocument* doc = lib.poppler_document_new_from_fd(fd->release(), nullptr, &error);
    if (error) lib.g_error_free(error);
    if (!doc) return err(bad_image());
    // One guard type serves both the document and the page. Locals are destroyed in reverse order,
    // so the canvas goes first, then the page, then the document it came from.
    struct Release {
        const PdfLib& lib;
        gpointer p;
        ~Release() {
            if (p) lib.g_object_unref(p);
        }
    } release_doc{lib, doc};
    // Checked before page 0 is asked for; a document without pages counts as a bad image.
    if (lib.poppler_document_get_n_pages(doc) < 1) return err(bad_image());
    PopplerPage* page = lib.poppler_document_get_page(doc, 0);
    if (!page) return err(bad_image());
    Release release_page{lib, page};
    double w = 0, h = 0;
    // The size is in points, 72 to the inch, which is also the unit the page is drawn in.
    lib.poppler_page_get_size(page, &w, &h);
    uint32_t ow = 0, oh = 0;
    double scale = 0;
    if (!fit_page(w, h, max_w, max_h, ow, oh, scale)) return err(bad_image());
    Canvas canvas(lib, ow, oh);
    if (!canvas.ok()) return err(OsError::from_code(E_OUTOFMEMORY));
    // A page is paper: white under what is drawn on it.
    lib.cairo_set_source_rgb(canvas.cr, 1, 1, 1);
    lib.cairo_paint(canvas.cr);
    // Makes one point cover scale pixels. Without it the page would be drawn at one pixel a point
    // and be cut off or fill only a corner.
    lib.cairo_scale(canvas.cr, scale, scale);
    lib.poppler_page_render(page, canvas.cr);
    return canvas.frame(ow, oh);
}

// Searches the folders of PATH in order and returns the first match as an absolute path, which
// execve needs because it does no search of its own.
std::optional<std::string> find_in_path(const char* name) {
    const char* path = ::getenv("PATH");
    std::string_view rest = path ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        const size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        // Without a further colon the rest becomes empty, which ends the loop after this folder.
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        // Empty and relative entries would depend on the current folder, so they are passed over:
        // of ":bin:/usr/bin" only /usr/bin is tried.
        if (dir.empty() || dir[0] != '/') continue;
        std::string candidate = std::string(dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// The PostScript section of an EPS with the binary header, or all of it.
std::span<const uint8_t> postscript_text(std::span<const uint8_t> b) {
    if (b.size() >= 12 && b[0] == 0xC5 && b[1] == 0xD0 && b[2] == 0xD3 && b[3] == 0xC6) {
        // The section's offset is stored low byte first: bytes 20 00 00 00 in hexadecimal mean 32.
        const uint32_t off = uint32_t(b[4]) | uint32_t(b[5]) << 8 | uint32_t(b[6]) << 16 | uint32_t(b[7]) << 24;
        // An offset beyond the bytes at hand gives an empty span; no bounding box is then found
        // and the file is refused.
        return off < b.size() ? b.subspan(off) : std::span<const uint8_t>();
    }
    return b;
}

Result<std::vector<uint8_t>, OsError> read_head(FileSystem& files, const std::string& path, size_t limit) {
    auto fd = files.open(path, O_RDONLY);
    if (!fd) return err(io_error(fd.error()));
    std::vector<uint8_t> out(limit);
    auto n = read_full_at(files, fd->get(), out.data(), limit, 0);
    if (!n) return err(io_error(n.error()));
    // A file shorter than the limit leaves only the bytes actually read, without the zeros after
    // them.
    out.resize(*n);
    return out;
}

// Runs Ghostscript by argument vector with its limits; its exit status, or
// none when it was stopped at the wall-clock limit.
Result<std::optional<int>, OsError> run_limited(const std::string& program, const std::vector<std::string>& args,
                                                const std::string& temp_dir) {
    // The pointers lead into args, which the caller keeps alive through the call. The const_cast
    // only meets execve's signature; the strings are not written to.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Under -dSAFER Ghostscript may still write in its temporary folder:
    // that is the private folder of this run, not the system's.
    std::vector<std::string> env_text{"TMPDIR=" + temp_dir};
    for (char** e = environ; *e; ++e) {
        // Inherited temporary-folder variables are left out, so the entry made above is the only
        // one the child sees.
        const std::string_view kv(*e);
        if (kv.rfind("TMPDIR=", 0) == 0 || kv.rfind("TEMP=", 0) == 0 || kv.rfind("TMP=", 0) == 0) continue;
        env_text.emplace_back(kv);
    }
    // Collected only when env_text is complete: growing that vector moves its strings and would
    // leave earlier pointers dangling.
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    // Everything the child needs is made before the fork: after it, only
    // calls that are safe in a copy of a threaded process.
    const pid_t pid = ::fork();
    if (pid < 0) return err(OsError::from_errno(errno));
    if (pid == 0) {
        // Soft and hard limits are equal, so the program cannot raise the soft one again. They are
        // set before execve and stay in force across it.
        const rlimit mem{kGsMemory, kGsMemory}, cpu{kGsCpuSeconds, kGsCpuSeconds},
            out{kGsOutputBytes, kGsOutputBytes};
        ::setrlimit(RLIMIT_AS, &mem);
        ::setrlimit(RLIMIT_CPU, &cpu);
        ::setrlimit(RLIMIT_FSIZE, &out);
        // The calling thread's blocked signals would hide the limits' signals.
        ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
        // Ignored by this process, not by the program run.
        for (int sig : {SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM}) ::signal(sig, SIG_DFL);
        // With /dev/null as standard input the program meets end of file instead of waiting for a
        // terminal. It is opened before the descriptors from 3 up are closed, which also closes
        // this extra one.
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        // Nothing of this process (its sockets, its databases) goes along.
        if (::close_range(3, ~0U, 0) != 0)
            for (int fd = 3; fd < 65536; ++fd) ::close(fd);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    // The steady clock does not jump when the system time is changed. The limit counts from the
    // fork, not from when the caller began to wait for its turn.
    const auto deadline = std::chrono::steady_clock::now() + kGsWallClock;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        // A death by signal is reported as 128 plus its number, SIGKILL (9) as 137, so it cannot
        // pass for success. A program that could not be started gives the 127 above.
        if (r == pid) return std::optional<int>(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        if (r < 0 && errno != EINTR) return err(OsError::from_errno(errno));
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            // SIGKILL cannot be caught, so this blocking wait is for reaping: without it the dead
            // child would remain as a zombie.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return std::optional<int>();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A binary PPM (P6, maxval 255) as BGRA.
Result<BitmapSource, OsError> read_ppm(const std::vector<uint8_t>& b) {
    size_t i = 0;
    // A "#" comment runs to its line end; the newline is left for the next round of the loop,
    // which skips it as space.
    auto skip_space = [&] {
        while (i < b.size() && (b[i] == ' ' || b[i] == '\n' || b[i] == '\r' || b[i] == '\t' || b[i] == '#')) {
            if (b[i] == '#')
                while (i < b.size() && b[i] != '\n') ++i;
            else
                ++i;
        }
    };
    // Stops as soon as the value reaches 100000, so it cannot overflow: "123456" ends in failure,
    // 99999 is the largest value accepted. No digit at all is a failure too.
    auto number = [&](uint32_t& v) {
        skip_space();
        uint64_t n = 0;
        const size_t start = i;
        while (i < b.size() && b[i] >= '0' && b[i] <= '9' && n < 100000) n = n * 10 + (b[i++] - '0');
        v = static_cast<uint32_t>(n);
        return i > start && n < 100000;
    };
    if (b.size() < 2 || b[0] != 'P' || b[1] != '6') return err(bad_image());
    i = 2;
    uint32_t w = 0, h = 0, maxval = 0;
    if (!number(w) || !number(h) || !number(maxval) || maxval != 255 || w == 0 || h == 0) return err(bad_image());
    // Not skip_space here: the first sample may itself have the value of a space or "#" and would
    // be swallowed.
    ++i;  // the one whitespace byte before the samples
    // The pixel limit is tested before the buffer is sized. For "P6", "2 1" and "255" on three
    // lines the samples start at byte 11, so the file must have at least 17 bytes.
    if (uint64_t{w} * h > kMaxPagePixels || b.size() < i + uint64_t{w} * h * 3) return err(bad_image());
    BitmapSource out;
    out.format = PixelFormat::bgra32;
    out.width = w;
    out.height = h;
    out.pixels.resize(size_t{w} * h * 4);
    for (size_t p = 0; p < size_t{w} * h; ++p) {
        // PPM stores red, green, blue; the outer two trade places for BGRA, and every pixel is
        // opaque.
        out.pixels[p * 4 + 0] = b[i + p * 3 + 2];
        out.pixels[p * 4 + 1] = b[i + p * 3 + 1];
        out.pixels[p * 4 + 2] = b[i + p * 3 + 0];
        out.pixels[p * 4 + 3] = 255;
    }
    return out;
}

Result<BitmapSource, OsError> render_postscript(FileSystem& files, const std::string& path, uint32_t max_w,
                                                uint32_t max_h) {
    // Looked up once for the life of the process, a failed search included; a later change of PATH
    // has no effect.
    static const std::optional<std::string> gs = find_in_path("gs");
    if (!gs) return err(unavailable("Ghostscript (gs) was not found in PATH"));
    // The bounding box has to appear within these 256 KiB. Ghostscript itself is given the path
    // and reads the whole file.
    VL_TRY_ASSIGN(std::vector<uint8_t> head, read_head(files, path, 256 * 1024));
    double box[4];
    if (!postscript_bounding_box(postscript_text(head), box)) return err(bad_image());
    uint32_t ow = 0, oh = 0;
    double scale = 0;
    // Checks the size before any process is started. Only scale is passed on; the final width and
    // height are those in the PPM header.
    if (!fit_page(box[2] - box[0], box[3] - box[1], max_w, max_h, ow, oh, scale)) return err(bad_image());
    char res[32];
    // PostScript has 72 points to the inch, so scale 1 is 72 dpi. A box of 612 × 792 fitted into
    // 256 × 256 gives -r23.2727.
    std::snprintf(res, sizeof res, "-r%.4f", 72.0 * scale);

    std::error_code ec;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    if (ec) return err(io_error(ec));
    auto made = create_temp_dir(files, temp, ".tmp");
    if (!made) return err(io_error(made.error()));
    const std::string dir = made->string();
    // Removes the folder and the page in it on every way out from here, failed and timed-out runs
    // included. A failed removal is ignored, so it does not change the result.
    struct RemoveDir {
        FileSystem& files;
        std::string d;
        ~RemoveDir() { (void)remove_tree(files, d); }
    } remove_dir{files, dir};
    const std::string out = dir + "/page.ppm";
    // "%" in the output name is a page-number template to Ghostscript.
    std::string out_arg = "-sOutputFile=";
    // A folder named "a%b" is passed as "a%%b", while the file is still read back under its real
    // name.
    for (char c : out) out_arg += c == '%' ? std::string("%%") : std::string(1, c);
    // -dSAFER keeps the program from opening, deleting or renaming files
    // beyond its input and output, and from running other programs.
    const std::vector<std::string> args = {
        "gs",           "-q",           "-dSAFER",       "-dBATCH",          "-dNOPAUSE",     "-dNOPROMPT",
        "-dEPSCrop",    "-dFirstPage=1", "-dLastPage=1", "-dTextAlphaBits=4", "-dGraphicsAlphaBits=4",
        "-sDEVICE=ppmraw", res,         out_arg, "-f",          path};
    // Held until the function returns. The child's wall clock starts inside run_limited, so time
    // spent waiting here does not count against it.
    std::lock_guard lock(gs_mutex());
    VL_TRY_ASSIGN(std::optional<int> status, run_limited(*gs, args, dir));
    if (!status) return err(unavailable("Ghostscript took longer than its limit"));
    // Covers a file Ghostscript rejects, a child killed by one of its resource limits and one that
    // could not be started.
    if (*status != 0) return err(bad_image());
    auto ppm = read_file(files, out);
    // Ghostscript can finish with status 0 and no page written; the missing file then counts as a
    // bad image.
    if (!ppm) return err(bad_image());
    return read_ppm(std::vector<uint8_t>(ppm->begin(), ppm->end()));
}

// XPM colours: "#" hex forms, "None" and the common names.
bool xpm_colour(std::string_view v, uint8_t rgba[4]) {
    std::string s(v);
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Transparent pixels get zero in all four channels, as Canvas::frame gives for alpha 0.
    if (s == "none" || s == "transparent") {
        rgba[0] = rgba[1] = rgba[2] = rgba[3] = 0;
        return true;
    }
    rgba[3] = 255;
    if (s.size() > 1 && s[0] == '#') {
        // Three equal groups of one to four digits are accepted: #f80, #ff8800 and the 9- and
        // 12-digit forms.
        const size_t digits = s.size() - 1;
        if (digits % 3 || digits > 12) return false;
        const size_t n = digits / 3;
        for (size_t k = 0; k < 3; ++k) {
            uint32_t v16 = 0;
            for (size_t d = 0; d < n; ++d) {
                const char c = s[1 + k * n + d];
                int x = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
                if (x < 0) return false;
                v16 = v16 * 16 + static_cast<uint32_t>(x);
            }
            // Scales a group to 0..255 by its own maximum, rounded: in "#f80" the 8 becomes (8 *
            // 255 + 7) / 15 = 136. With four digits the product still fits 32 bits.
            const uint32_t max = (1u << (4 * n)) - 1;
            rgba[k] = static_cast<uint8_t>((v16 * 255 + max / 2) / max);
        }
        return true;
    }
    // grayN / greyN, N in 0..100
    for (std::string_view p : {std::string_view("gray"), std::string_view("grey")}) {
        // The plain words "gray" and "grey" have no number after them and go on to the name table.
        if (s.size() > p.size() && s.compare(0, p.size(), p) == 0) {
            int n = 0;
            for (size_t k = p.size(); k < s.size(); ++k) {
                // Testing n before it grows keeps a long row of digits from overflowing. "gray50"
                // gives (50 * 255 + 50) / 100 = 128.
                if (s[k] < '0' || s[k] > '9' || n > 100) return false;
                n = n * 10 + (s[k] - '0');
            }
            if (n > 100) return false;
            rgba[0] = rgba[1] = rgba[2] = static_cast<uint8_t>((n * 255 + 50) / 100);
            return true;
        }
    }
    // Keys are lower case and without spaces, the form decode_xpm and the folding above bring a
    // name into; values are 0xRRGGBB. A name added in another form would never match.
    static const std::unordered_map<std::string_view, uint32_t> kNames = {
        {"black", 0x000000},   {"white", 0xFFFFFF},   {"red", 0xFF0000},     {"green", 0x00FF00},
        {"blue", 0x0000FF},    {"yellow", 0xFFFF00},  {"cyan", 0x00FFFF},    {"magenta", 0xFF00FF},
        {"gray", 0xBEBEBE},    {"grey", 0xBEBEBE},    {"orange", 0xFFA500},  {"purple", 0xA020F0},
        {"brown", 0xA52A2A},   {"pink", 0xFFC0CB},    {"navy", 0x000080},    {"maroon", 0xB03060},
        {"darkgray", 0xA9A9A9}, {"darkgrey", 0xA9A9A9}, {"lightgray", 0xD3D3D3}, {"lightgrey", 0xD3D3D3},
        {"darkred", 0x8B0000}, {"darkgreen", 0x006400}, {"darkblue", 0x00008B}, {"gold", 0xFFD700},
        {"silver", 0xC0C0C0},  {"lime", 0x00FF00},    {"olive", 0x808000},   {"teal", 0x008080},
        {"violet", 0xEE82EE},  {"salmon", 0xFA8072},  {"khaki", 0xF0E68C},   {"tan", 0xD2B48C}};
    auto it = kNames.find(s);
    if (it == kNames.end()) return false;
    rgba[0] = static_cast<uint8_t>(it->second >> 16);
    rgba[1] = static_cast<uint8_t>(it->second >> 8);
    rgba[2] = static_cast<uint8_t>(it->second);
    return true;
}

}  // namespace

// The content decides before the name, so a PDF called "x.svg" is still a PDF. PostScript is
// tested before the search for "%PDF-", which could also occur as text near the start of a
// PostScript file.
PageFormat page_format(std::span<const uint8_t> head, const std::string& path) {
    if (starts(head, 0, "/* XPM */")) return PageFormat::xpm;
    if (starts(head, 0, "%!PS") ||
        (head.size() >= 4 && head[0] == 0xC5 && head[1] == 0xD0 && head[2] == 0xD3 && head[3] == 0xC6))
        return PageFormat::postscript;
    // Readers find "%PDF-" within the first kilobyte.
    const std::string_view text(reinterpret_cast<const char*>(head.data()), std::min<size_t>(head.size(), 1024));
    if (text.find("%PDF-") != std::string_view::npos) return PageFormat::pdf;
    const std::string ext = lower_extension(path);
    // Here the name alone is enough, whatever the first bytes are, for instance a long comment
    // ahead of the root element.
    if (ext == "svg") return PageFormat::svg;
    // Without the extension, a file that starts like XML must also show "<svg" within its first
    // kilobyte, so other XML is not taken. The third form is a UTF-8 byte order mark before the
    // "<".
    if ((starts(head, 0, "<?xml") || starts(head, 0, "<svg") || starts(head, 0, "\xEF\xBB\xBF<")) &&
        text.find("<svg") != std::string_view::npos)
        return PageFormat::svg;
    return PageFormat::none;
}

Result<BitmapSource, OsError> render_page_image(FileSystem& files, PageFormat format, const std::string& path,
                                                uint32_t max_w, uint32_t max_h) {
    // A failed allocation in a renderer arrives here after the guards on the way have released
    // their locks, handles and folders, and becomes an ordinary error value.
    try {
        switch (format) {
            case PageFormat::svg: return render_svg(files, path, max_w, max_h);
            case PageFormat::pdf: return render_pdf(files, path, max_w, max_h);
            case PageFormat::postscript: return render_postscript(files, path, max_w, max_h);
            case PageFormat::xpm: {
                // max_w and max_h are not applied to an XPM; a caller that needs a smaller picture
                // has to scale it.
                VL_TRY_ASSIGN(std::vector<uint8_t> bytes, read_capped(files, path));
                return decode_xpm(bytes);
            }
            case PageFormat::none: break;
        }
    } catch (const std::bad_alloc&) {
        return err(OsError::from_code(E_OUTOFMEMORY));
    }
    return err(OsError::from_code(WINCODEC_ERR_COMPONENTNOTFOUND));
}

// Takes the first comment with four numbers and a positive area. "(atend)" does not parse, so the
// search goes on to the one in the trailer, if text reaches that far. box is written only on
// success.
bool postscript_bounding_box(std::span<const uint8_t> text, double box[4]) {
    const std::string_view s(reinterpret_cast<const char*>(text.data()), text.size());
    constexpr std::string_view kKey = "%%BoundingBox:";
    for (size_t at = s.find(kKey); at != std::string_view::npos; at = s.find(kKey, at + 1)) {
        // The key counts only at the start of a line; elsewhere it may be part of a string or
        // another comment.
        if (at != 0 && s[at - 1] != '\n' && s[at - 1] != '\r') continue;
        const size_t end = s.find_first_of("\r\n", at);
        // The copy ends the text with a null for sscanf and confines it to this line; otherwise
        // %lf would skip the line break and take numbers from the next one.
        std::string line(s.substr(at + kKey.size(), end == std::string_view::npos ? std::string_view::npos
                                                                                    : end - at - kKey.size()));
        double v[4];
        int used = 0;
        if (std::sscanf(line.c_str(), "%lf %lf %lf %lf%n", &v[0], &v[1], &v[2], &v[3], &used) != 4) continue;
        // Refuses empty and reversed boxes such as "0 0 0 0", and NaN through the negated
        // comparisons, then tries the next comment.
        if (!(v[2] > v[0]) || !(v[3] > v[1])) continue;
        std::copy(v, v + 4, box);
        return true;
    }
    return false;
}

Result<BitmapSource, OsError> decode_xpm(std::span<const uint8_t> text) {
    // The strings of the C array, in order; comments between them are passed over.
    std::vector<std::string_view> strings;
    const std::string_view s(reinterpret_cast<const char*>(text.data()), text.size());
    size_t i = s.find('{');
    if (i == std::string_view::npos) return err(bad_image());
    uint32_t w = 0, h = 0, ncolors = 0, cpp = 0;
    // At first only the values string is wanted; once it is read, this becomes the full number of
    // strings.
    size_t needed = 1;
    // The increment steps past the opening brace, and afterwards past the last character each
    // branch has dealt with.
    while (++i < s.size() && strings.size() < needed) {
        if (s.compare(i, 2, "/*") == 0) {
            const size_t e = s.find("*/", i + 2);
            if (e == std::string_view::npos) return err(bad_image());
            i = e + 1;
        } else if (s[i] == '"') {
            // A string ends at the next quote; backslash escapes are not interpreted.
            const size_t e = s.find('"', i + 1);
            if (e == std::string_view::npos) return err(bad_image());
            strings.push_back(s.substr(i + 1, e - i - 1));
            i = e;
            if (strings.size() == 1) {
                // sscanf needs a terminating null, which a view into the file does not have.
                const std::string values(strings[0]);
                if (std::sscanf(values.c_str(), "%u %u %u %u", &w, &h, &ncolors, &cpp) != 4) return err(bad_image());
                // Every pixel takes cpp characters of the text, so a size the
                // text cannot hold is refused before anything is allocated.
                if (w == 0 || h == 0 || ncolors == 0 || cpp == 0 || cpp > 7 || ncolors > (1u << 24) ||
                    uint64_t{w} * h > kMaxPagePixels || uint64_t{w} * h * cpp > s.size() || ncolors > s.size())
                    return err(bad_image());
                // For "16 16 3 1" that is 1 + 3 + 16 = 20 strings: the values, the colours, the
                // rows. Any strings after those are not read.
                needed = 1 + size_t{ncolors} + h;
            }
        } else if (s[i] == '}') {
            break;
        }
    }
    // The closing brace or the end of the text came before all colours and rows were there.
    if (strings.size() < needed || needed == 1) return err(bad_image());

    std::unordered_map<std::string_view, uint32_t> colours;
    colours.reserve(ncolors);
    for (uint32_t k = 0; k < ncolors; ++k) {
        const std::string_view line = strings[1 + k];
        if (line.size() < cpp) return err(bad_image());
        // The key is cut off by length, not at a space, because a space is itself a common key
        // character. The views point into text, which outlives the map.
        const std::string_view key = line.substr(0, cpp);
        // Key-value pairs: "c" (colour) is wanted; "g", "g4", "m" stand in for it.
        std::vector<std::string_view> words;
        // Splits the rest of the line at spaces and tabs; q > p drops the empty word that trailing
        // blanks would leave.
        for (size_t p = cpp; p < line.size();) {
            while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
            const size_t q = std::min(line.find_first_of(" \t", p), line.size());
            if (q > p) words.push_back(line.substr(p, q - p));
            p = q;
        }
        std::optional<std::string> best;
        int rank = 0;
        for (size_t wi = 0; wi < words.size();) {
            const std::string_view kind = words[wi];
            const int r = kind == "c" ? 4 : kind == "g" ? 3 : kind == "g4" ? 2 : kind == "m" ? 1 : 0;
            // "s" gives a symbolic name, not a colour. It ranks 0 but still opens a value, so that
            // "s red c blue" does not have its name mistaken for anything else.
            if (r == 0 && kind != "s") {
                ++wi;
                continue;
            }
            // A value runs to the next key word (colour names may hold spaces).
            std::string value;
            size_t wj = wi + 1;
            for (; wj < words.size(); ++wj) {
                const std::string_view x = words[wj];
                if (x == "c" || x == "g" || x == "g4" || x == "m" || x == "s") break;
                if (!value.empty()) value += ' ';
                value.append(x);
            }
            // The highest rank wins wherever it stands in the line: "m white c red" gives red. Of
            // two equal kinds the first is kept.
            if (r > rank && !value.empty()) {
                rank = r;
                best = value;
            }
            wi = wj;
        }
        uint8_t rgba[4];
        // A line that offers only a symbolic name, or nothing, makes the whole picture invalid.
        if (!best) return err(bad_image());
        std::string name = *best;
        // "light gray" is looked up as "lightgray", the form used in the name table.
        name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
        if (!xpm_colour(name, rgba)) return err(bad_image());
        // Packed with red in the lowest byte and alpha in the highest; the pixel loop below relies
        // on this order. If a key is defined twice, the later line wins.
        colours[key] = uint32_t(rgba[0]) | uint32_t(rgba[1]) << 8 | uint32_t(rgba[2]) << 16 | uint32_t(rgba[3]) << 24;
    }

    BitmapSource out;
    out.format = PixelFormat::bgra32;
    out.width = w;
    out.height = h;
    out.pixels.resize(size_t{w} * h * 4);
    for (uint32_t y = 0; y < h; ++y) {
        const std::string_view row = strings[1 + ncolors + y];
        // A row may be longer than needed and its excess is ignored, but a short one would be read
        // past its end.
        if (row.size() < size_t{w} * cpp) return err(bad_image());
        for (uint32_t x = 0; x < w; ++x) {
            // With cpp 2, pixel 3 is the two characters from position 6. A key without a colour
            // line refuses the picture rather than leaving a hole.
            auto it = colours.find(row.substr(size_t{x} * cpp, cpp));
            if (it == colours.end()) return err(bad_image());
            uint8_t* d = out.pixels.data() + (size_t{y} * w + x) * 4;
            // Blue sits in bits 16 to 23 of the packed value and goes first, which gives the BGRA
            // order.
            d[0] = static_cast<uint8_t>(it->second >> 16);
            d[1] = static_cast<uint8_t>(it->second >> 8);
            d[2] = static_cast<uint8_t>(it->second);
            d[3] = static_cast<uint8_t>(it->second >> 24);
        }
    }
    return out;
}

}  // namespace vellora::platform
