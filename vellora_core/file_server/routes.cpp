/*
 * Answers GET and HEAD requests for icons, master files, avatars and thumbnails. route_request
 * parses the head, checks method and peer, then moves the connection into a FileRequest and hands
 * it to one handler picked by the first path segment. Handlers pass the request on by move as they
 * fall back: a thumbnail missing from the store becomes the original file, then an entry icon,
 * then the default icon. RouteEnv carries the state shared between requests, such as kept open
 * files, looked-up entries, thumbnail bodies and the queue of requests waiting for a cloud fetch.
 */
#include "vellora_core/file_server/routes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "base/log.h"
#include "libs/system_api/image.h"
#include "platform/decode_budget.h"
#include "platform/webp_format.h"
#include "vellora_core/api/op_frame.h"
#include "vellora_core/db/fe/entries.h"
#include "vellora_core/db/fe/entry_reads.h"
#include "vellora_core/db/fe/fe_impl.h"
#include "vellora_core/entry_state/make_thumbnail.h"
#include "vellora_core/entry_state/steps.h"
#include "vellora_core/img/processing.h"
#include "vellora_core/media/image_open.h"
#include "vellora_core/thumbs/native.h"
#include "vellora_core/util/loopback_peer.h"

namespace vellora::core::file_server {

namespace {

constexpr std::string_view kTarget = "vellora_core::file_server";
// Bounds the set of refused hosts, which clients could otherwise grow with made-up Host values.
// Once it is full, new hosts are still refused but no longer logged.
constexpr std::size_t kMaxWarnedHosts = 1024;
// The stored default icon's key; it is looked up under the same key.
constexpr std::string_view kDefaultIconKey = "application/octet-stream";

// A stat that fails for any reason counts as no file, so callers move on to their next source.
bool file_exists(const FileSide& ctx, const std::string& path) { return ctx.files().stat(path).ok(); }

// Null when the path has no such segment. The pointer leads into the request's own URL, so it must
// not outlive the request.
const std::string* segment(const FileRequest& r, std::size_t i) {
    return i < r.url.segments.size() ? &r.url.segments[i] : nullptr;
}

// This and server_error write through the request's connection, so call them before the request is
// moved into another handler.
Result<void, Error> not_found(FileRequest& r) { return write_not_found(*r.connection); }
Result<void, Error> server_error(FileRequest& r) { return write_server_error(*r.connection); }

// An error met before any byte of the answer went out: the client gets the
// server-error page instead of a closed connection, and the error still goes
// back to be logged.
Result<void, Error> answer_failed(FileRequest& r, Error e) {
    (void)server_error(r);
    // The outcome of writing the page is dropped above, so the caller sees the first error and not
    // one about the reply.
    return err(std::move(e));
}

// A missing, unparsable or too large value gives nullopt, so a bad option is treated like an
// absent one. For example 4294967296 is dropped here; a plain cast would have turned it into 0.
std::optional<std::uint32_t> query_u32(const FileRequest& r, std::string_view name) {
    auto v = query_param(r.url, name);
    if (!v) return std::nullopt;
    auto n = parse_u64(*v);
    if (!n || *n > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

// Zero fails as well as anything above the limit, which lets callers use 0 to mean an unknown
// side.
bool side_in_range(std::uint64_t v) { return v >= 1 && v <= img::processing::kMaxConvertSide; }

// Only these reach a Content-Type; any other format value is ignored.
std::optional<std::string_view> format_type(const std::optional<std::string>& format) {
    if (!format) return std::nullopt;
    if (*format == "png") return "image/png";
    if (*format == "webp") return "image/webp";
    // Both spellings lead to the one registered type, image/jpeg. The match is exact, so "JPG" is
    // ignored.
    if (*format == "jpeg" || *format == "jpg") return "image/jpeg";
    return std::nullopt;
}

// Reads the file from `bytes.size()` until it holds `upto` bytes or the file ends.
Result<void, Error> read_up_to(const OpenFile& f, std::vector<std::uint8_t>& bytes, std::uint64_t upto) {
    // Appends to what the vector already holds, so a second call with a higher limit carries on
    // where the first stopped.
    std::uint8_t buf[kCopyBuffer];
    while (bytes.size() < upto) {
        const std::uint64_t offset = bytes.size();
        // The read is capped by what is still wanted as well as by the buffer: with 12 bytes held
        // and a limit of 100, it asks for at most 88 bytes at offset 12. A short read just leads
        // to another round.
        auto n = f.files().read_at(f.fd(), buf, std::min<std::uint64_t>(sizeof buf, upto - offset), offset);
        if (!n.ok()) return err(Error::from_io(std::error_code(n.error().value(), std::system_category())));
        // End of file before the limit is no error; the caller gets fewer bytes than it asked for.
        if (*n == 0) break;
        bytes.insert(bytes.end(), buf, buf + *n);
    }
    return {};
}

// A RIFF header: enough to tell a WebP and where its data ends.
constexpr std::uint64_t kRiffHeader = 12;

// The bytes of a file of `length` bytes that its decoder uses: all of them,
// but a WebP only to the end its RIFF header gives. They are work memory of
// a decode: held against the decode memory of the caller's scope, so
// requests at once share its room, and a file larger than it is refused.
Result<std::vector<std::uint8_t>, Error> read_for_decode(const OpenFile& f, std::uint64_t length) {
    // Reads in two steps: first the header, or the whole file if it is shorter than 12 bytes, then
    // the rest up to the length worked out from that header.
    std::vector<std::uint8_t> bytes;
    VL_TRY(read_up_to(f, bytes, std::min(kRiffHeader, length)));
    const std::uint64_t used = platform::webp_data_length(bytes.data(), bytes.size(), length);
    // The budget is claimed before the vector grows to its full size, so a refused file costs no
    // more than its header.
    if (!platform::decode_memory().reserve(used))
        return err(Error::with_text(ErrorKind::Media, "The image exceeds the decoding memory limit"));
    bytes.reserve(static_cast<std::size_t>(used));
    VL_TRY(read_up_to(f, bytes, used));
    return bytes;
}

// Each failure leaves here as a Media error: one of that kind passes unchanged, and another kind
// is wrapped with its message and debug text kept.
Result<media::DecodedImage, Error> decode_psd_file(FileSide& ctx, const std::string& path) {
    if (!ctx.design_readers) return err(Error::with_text(ErrorKind::Media, "no Photoshop reader is installed"));
    auto img = ctx.design_readers->decode_psd_file(path);
    if (!img) {
        if (img.error().kind() == ErrorKind::Media) return err(std::move(img).error());
        return err(Error::wrap(ErrorKind::Media, img.error().message(), img.error().debug()));
    }
    return std::move(*img);
}

// On a pooled read connection: every image request reads one row, and the
// writer thread must not become their queue.
Result<std::optional<db::Entry>, Error> read_entry(Stores& ctx, std::int64_t id) {
    return ctx.database().with_connection<std::optional<db::Entry>>(
        [&](db::sqlite::Connection& c) { return db::fe::entries::fetch_entry_with_conn(c, id); });
}

}  // namespace

// The reason for a failed path is dropped; callers treat nullopt as having no cached copy to
// offer.
std::optional<paths::AbsPathBuf> cache_copy_path(Stores& ctx, const db::Entry& e) {
    auto p = db::fe::fe_impl::entry_cache_path(ctx.store, e.id, e.name);
    if (!p) return std::nullopt;
    return std::move(*p);
}

// Decides from the Host and Origin headers whether a request is answered. Host must be present and
// accepted for this server's port. Origin may be missing, but when is_web_origin holds for it, it
// must be one of our own or a listed one. The caller turns false into the not-found page.
bool peer_allowed(RouteEnv& env, const ParsedHead& head) {
    const std::string* host = head.header("host");
    if (!host || !loopback_peer::host_allowed(*host, env.port)) {
        // A missing Host is remembered as the empty string, so it too is logged once and not on
        // every request.
        const std::string seen = host ? *host : std::string();
        bool first = false;
        {
            std::lock_guard l(env.warned_mu);
            if (env.warned_hosts.size() < kMaxWarnedHosts) first = env.warned_hosts.insert(seen).second;
        }
        // Logging happens after the lock is released, so other refused requests do not wait for
        // the log.
        if (first) {
            log::warn(kTarget, "file-server: refused a request for another host",
                      {{"host", host ? debug_quote(*host) : std::string("none")}});
        }
        return false;
    }
    const std::string* origin = head.header("origin");
    if (origin && loopback_peer::is_web_origin(*origin)) {
        std::vector<std::uint16_t> own{env.port};
        // The port is loaded anew for each request, so a changed value counts from the next
        // request on. It is added to env.port and does not replace it.
        if (env.settings.local_server_port) own.push_back(env.settings.local_server_port->load());
        if (!loopback_peer::own_or_listed(*origin, own, env.settings.allowed_origins)) return false;
    }
    return true;
}

Result<void, Error> route_request(RouteEnv& env, Context& ctx, std::string_view head_bytes,
                                  std::unique_ptr<Connection> connection) {
    // Until the connection moves into the FileRequest below, this function still owns it, so the
    // early exits write to the connection directly.
    const ParsedHead head = parse_head(head_bytes);
    if (!head.method) return write_not_found(*connection);
    const HttpMethod method = parse_method(*head.method);
    if (method != HttpMethod::Get && method != HttpMethod::Head) {
        log::warn(kTarget, "file-server: unsupported method: " + std::string(method_text(method)));
        return write_server_error(*connection);
    }
    if (!head.target) return write_not_found(*connection);
    // A refused peer gets the same page as an unknown path, so the reply does not say which it
    // was. The check comes before the target is resolved or any store is touched.
    if (!peer_allowed(env, head)) return write_not_found(*connection);
    auto url = resolve_target(*head.target);
    if (!url) return write_not_found(*connection);

    FileRequest request;
    request.range = parse_range(head);
    request.url = std::move(*url);
    // From here on the connection belongs to the request; later answers must go through it, as the
    // local pointer is now null.
    request.connection = std::move(connection);
    request.method = method;
    // Without a clock in the context, the request keeps the one it was built with.
    if (ctx.clock) request.clock = ctx.clock;

    const std::string* first = segment(request, 0);
    if (!first) return not_found(request);
    if (*first == "icons") return serve_icon(ctx, std::move(request));
    if (*first == "masters") return serve_master(env, ctx, std::move(request));
    if (*first == "avatars") return serve_avatar(ctx, std::move(request));
    if (*first == "thumbs") return serve_thumb(ctx, std::move(request), &env.thumb_bodies);
    return not_found(request);
}

namespace {

// The stored image converted as the request's options ask; none when they
// ask for nothing or for what cannot be done, and the image goes as stored.
std::optional<db::ThumbRecord> converted_by_options(const db::ThumbRecord& record, const FileRequest& request) {
    // Width and height count only as a pair. "width=64" alone leaves the image as stored, and
    // "width=64&format=png" on a 200x100 image gives a PNG of 200x100.
    const auto width = query_u32(request, "width");
    const auto height = query_u32(request, "height");
    const auto target = format_type(query_param(request.url, "format"));
    std::uint64_t w = 0, h = 0;
    std::string target_type;
    if (width && height) {
        w = *width;
        h = *height;
    } else if (target) {
        // A format alone converts the type at the image's own size.
        w = record.width > 0 ? static_cast<std::uint64_t>(record.width) : 0;
        h = record.height > 0 ? static_cast<std::uint64_t>(record.height) : 0;
    } else {
        return std::nullopt;
    }
    if (!side_in_range(w) || !side_in_range(h)) return std::nullopt;
    target_type = target ? std::string(*target) : record.content_type;
    auto converted = img::processing::convert_image(record.data, record.content_type, target_type,
                                                    static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                                                    img::processing::ResizeFilter::Triangle);
    // A failed conversion is not an error for the client: the caller sends the stored image
    // instead.
    if (!converted) return std::nullopt;
    db::ThumbRecord out;
    out.content_type = std::move(target_type);
    out.width = static_cast<std::int32_t>(w);
    out.height = static_cast<std::int32_t>(h);
    out.data = std::move(*converted);
    out.size = static_cast<std::int32_t>(out.data.size());
    return out;
}

}  // namespace

// Moving the record in the fallback is sound because converted_by_options takes it by const
// reference and leaves it whole.
db::ThumbRecord apply_image_options(db::ThumbRecord record, const FileRequest& request) {
    auto converted = converted_by_options(record, request);
    return converted ? std::move(*converted) : std::move(record);
}

namespace {

Result<void, Error> send_record(db::ThumbRecord record, FileRequest request) {
    record = apply_image_options(std::move(record), request);
    const std::string type = record.content_type;
    return serve_bytes(std::move(request), std::move(record.data), type);
}

// A stored thumbnail goes from the store's shared bytes, copied only when
// converted; a whole one from its memory file once it has one.
Result<void, Error> send_shared_record(const std::shared_ptr<const db::ThumbRecord>& shared, const std::string& key,
                                       FileRequest request, ThumbBodies* bodies) {
    // The caller's shared pointer keeps these bytes alive until the send returns, which the
    // in-place calls below depend on.
    const db::ThumbRecord& record = *shared;
    if (auto converted = converted_by_options(record, request)) {
        const std::string type = converted->content_type;
        return serve_bytes(std::move(request), std::move(converted->data), type);
    }
    // HEAD requests and ranges skip the memory file and use the in-place path below. So does a
    // whole GET for which no body could be had.
    if (bodies && request.wants_body() && std::holds_alternative<range_spec::None>(request.range)) {
        if (auto body = bodies->body(key, shared))
            return serve_bytes_with_body(std::move(request), record.data, body->get(), record.content_type);
    }
    return serve_bytes_in_place(std::move(request), record.data, record.content_type);
}

// Handlers put this error in place of a store lookup when there is no store, so that case runs
// through the same branch as a failed read.
Error no_store() { return Error::with_text(ErrorKind::Sql, "the library has no thumbnail store"); }
Error no_desktop() { return Error::with_text(ErrorKind::MakeThumbnail, "the library has no desktop services"); }

}  // namespace

// Only a path without an id is not found. An id that is no number, an unknown entry and a failed
// read all get the default icon, so a list in the client still has something to show.
Result<void, Error> serve_icon(LocalSide& ctx, FileRequest request) {
    const std::string* id_text = segment(request, 1);
    if (!id_text) return not_found(request);
    const auto id = parse_i64(*id_text);
    if (!id) return serve_default_icon(ctx, std::move(request));
    auto entry = read_entry(ctx, *id);
    if (!entry || !*entry) return serve_default_icon(ctx, std::move(request));
    return serve_entry_icon(ctx, std::move(request), **entry);
}

// Icons are looked up by content type, not by entry, so entries of one type share a stored icon.
// If none is stored, one is made through the desktop services.
Result<void, Error> serve_entry_icon(LocalSide& ctx, FileRequest request, const db::Entry& entry) {
    auto stored = ctx.thumbs ? ctx.thumbs->get_icon(entry.content_type)
                             : Result<std::optional<db::ThumbRecord>, Error>(err(no_store()));
    if (!stored) {
        log::error(kTarget, "error reading icon from store", {{"error", stored.error().log_debug()}});
        return serve_default_icon(ctx, std::move(request));
    }
    if (*stored) return send_record(std::move(**stored), std::move(request));
    auto path = db::fe::fe_impl::entry_path(ctx.store, entry);
    if (!path) return answer_failed(request, std::move(path).error());
    const system_api::Services* system = entry_state::make_thumbnail::desktop_of(ctx);
    // ctx.thumbs can be dereferenced here because a missing store has already led to the default
    // icon above.
    auto made = system ? entry_state::make_thumbnail::entry_icon(*system, *ctx.thumbs, entry.content_type,
                                                                 path->to_path_buf().string())
                       : Result<db::ThumbRecord, Error>(err(no_desktop()));
    if (!made) {
        log::warn(kTarget, "Failed to make icon for: " + entry.content_type, {{"error", made.error().log_debug()}});
        return serve_default_icon(ctx, std::move(request));
    }
    return send_record(std::move(*made), std::move(request));
}

// The end of the icon fallbacks: nothing stands behind it, so a failure here becomes the
// server-error page.
Result<void, Error> serve_default_icon(FileSide& ctx, FileRequest request) {
    auto stored = ctx.thumbs ? ctx.thumbs->get_icon(std::string(kDefaultIconKey))
                             : Result<std::optional<db::ThumbRecord>, Error>(err(no_store()));
    if (!stored) {
        log::error(kTarget, "error reading icon from store", {{"error", stored.error().log_debug()}});
        return server_error(request);
    }
    if (*stored) return send_record(std::move(**stored), std::move(request));
    auto made = make_default_icon(ctx);
    if (!made) {
        log::error(kTarget, "error making default icon", {{"error", made.error().log_debug()}});
        return server_error(request);
    }
    return send_record(std::move(*made), std::move(request));
}

Result<db::ThumbRecord, Error> make_default_icon(FileSide& ctx) {
    if (!ctx.thumbs) return err(no_store());
    const system_api::Services* system = entry_state::make_thumbnail::desktop_of(ctx);
    if (!system) return err(no_desktop());
    VL_TRY_ASSIGN(auto icon, thumbs::native::make_default_icon(*system, thumbs::native::kIconSize));
    // Stored under the key that serve_default_icon looks up, so later requests find it without
    // making it again. A failed write to the store is returned as the error, and the icon just
    // made is not sent.
    return ctx.thumbs->put_icon(std::string(kDefaultIconKey), icon.content_type, static_cast<std::int32_t>(icon.width),
                                static_cast<std::int32_t>(icon.height), icon.data);
}

// Tries the sources from nearest to farthest: the local file, then the cached copy of an
// online-only entry, then a cloud fetch. An entry with none of them is not found.
Result<void, Error> serve_master(RouteEnv& env, Context& ctx, FileRequest request) {
    const std::string* id_text = segment(request, 1);
    const auto id = id_text ? parse_i64(*id_text) : std::nullopt;
    if (!id) return not_found(request);
    // The lookup goes through env.entries, keyed by database path and id; the callback is what
    // reads the row from the database.
    auto found = env.entries.get(ctx.database().path(), *id, [&] { return read_entry(ctx, *id); });
    if (!found || !*found) return not_found(request);
    const db::Entry entry = std::move(**found);
    if (entry.status.contains(db::EntryFlags::LOCAL_BLOB)) {
        auto path = db::fe::fe_impl::entry_path(ctx.store, entry);
        if (!path) return answer_failed(request, std::move(path).error());
        const std::string p = path->to_path_buf().string();
        // The flag alone is not trusted: if the file cannot be stat'ed, the search goes on with
        // the later sources. The stat result is passed along so that a kept open file can be
        // matched against it.
        if (auto st = ctx.files().stat(p); st.ok())
            return serve_master_file(ctx, std::move(request), entry.content_type, p, &env.open_files, &*st);
    }
    if (entry.is_hidden == db::SyncMode::OnlyOnline) {
        auto cache = cache_copy_path(ctx, entry);
        if (!cache) return not_found(request);
        const std::string p = cache->to_path_buf().string();
        if (auto st = ctx.files().stat(p); st.ok())
            return serve_master_file(ctx, std::move(request), entry.content_type, p, &env.open_files, &*st);
    }
    if (!entry.status.contains(db::EntryFlags::REMOTE_BLOB)) return not_found(request);
    // When enqueue refuses, the request is used again below, so enqueue must then leave its
    // connection in place. When it accepts, this function returns success with no answer written
    // by it; the waiter has the request from then on.
    if (!env.waiters || !env.waiters->enqueue(ctx, entry, request)) {
        log::error(kTarget, "too many requests wait for cloud fetches; refused the master of entry: " +
                                std::to_string(entry.id));
        return server_error(request);
    }
    return {};
}

// Photoshop and HEIC/HEIF files are decoded and sent as BMP; other types go out as the bytes on
// disk. Open files are reused only if the caller gives both the cache and a fresh stat, and never
// for the decoded types.
Result<void, Error> serve_master_file(FileSide& ctx, FileRequest request, const std::string& content_type,
                                      const std::string& path, OpenFiles* kept, const platform::FsStat* seen) {
    const bool as_bmp =
        content_type == "image/vnd.adobe.photoshop" || content_type == "image/heic" || content_type == "image/heif";
    if (kept && seen && !as_bmp) {
        // A hit skips both the open and the length query; the size comes from the caller's stat.
        if (auto file = kept->find(ctx.files(), path, *seen))
            return ignore_disconnect(serve_open_file(std::move(request), *file, content_type, seen->size));
    }
    auto file = OpenFile::open_read(path, ctx.files());
    if (!file) {
        log::error(kTarget, "failed to open file: " + path, {{"error", file.error().log_debug()}});
        // A file that cannot be opened, for instance one deleted since the stat, is answered as
        // not found.
        return ignore_disconnect(not_found(request));
    }
    auto measured = file->length();
    if (!measured) return answer_failed(request, std::move(measured).error());
    const std::uint64_t length = *measured;
    if (content_type == "image/vnd.adobe.photoshop") {
        { OpenFile closing = std::move(*file); }
        // The reader takes a path and not a handle, so our own handle is closed first. Opening it
        // before still served to give a missing file the not-found page.
        auto image = decode_psd_file(ctx, path);
        if (!image) return answer_failed(request, std::move(image).error());
        return ignore_disconnect(serve_image_as_bmp(std::move(request), std::move(*image)));
    }
    if (content_type == "image/heic" || content_type == "image/heif") {
        const system_api::Services* system = entry_state::make_thumbnail::desktop_of(ctx);
        if (!system) return answer_failed(request, no_desktop());
        // Declared outside the block so the picture outlives the decode scope. The scope and the
        // file's bytes are gone before the BMP is sent, so a slow client does not hold them.
        std::optional<system_api::Image8> decoded;
        {
            // The bytes and the picture made of them share one scope of the decode memory.
            platform::DecodeScope memory;
            auto bytes = read_for_decode(*file, length);
            if (!bytes) {
                log::error(kTarget, "failed to read file: " + path, {{"error", bytes.error().log_debug()}});
                return ignore_disconnect(server_error(request));
            }
            auto made = system_api::image::decode_with_wic(*system, *bytes);
            if (!made)
                return answer_failed(request,
                                     Error::wrap(ErrorKind::System, made.error().message(), made.error().debug()));
            decoded = std::move(*made);
        }
        // A decoded picture is either Rgb8 or taken as Rgba8; a new kind in Image8 would need its
        // own case here.
        media::DecodedImage image{decoded->width, decoded->height,
                                  decoded->kind == system_api::Image8::Kind::Rgb8 ? media::ColorType::Rgb8
                                                                                  : media::ColorType::Rgba8,
                                  std::move(decoded->data)};
        return ignore_disconnect(serve_image_as_bmp(std::move(request), std::move(image)));
    }
    if (kept && seen) {
        // Shared ownership lets the cache drop its copy while this send is running, because the
        // local pointer still holds the file open.
        auto shared = std::make_shared<const OpenFile>(std::move(*file));
        kept->keep(ctx.files(), path, *seen, shared);
        return ignore_disconnect(serve_open_file(std::move(request), *shared, content_type, length));
    }
    return ignore_disconnect(serve_file(std::move(request), std::move(*file), content_type, length));
}

// Looks the key up in the thumbnail store first, and on a miss treats it as a content hash to find
// entries with that content. The fallback then sends the original file in place of a thumbnail.
Result<void, Error> serve_thumb(LocalSide& ctx, FileRequest request, ThumbBodies* bodies) {
    const std::string* key = segment(request, 1);
    if (!key) return not_found(request);
    auto stored = ctx.thumbs ? ctx.thumbs->get_thumb_shared(*key)
                             : Result<std::shared_ptr<const db::ThumbRecord>, Error>(err(no_store()));
    if (!stored) {
        log::error(kTarget, "error reading thumb from store", {{"error", stored.error().log_debug()}});
        return server_error(request);
    }
    if (*stored) return send_shared_record(*stored, *key, std::move(request), bodies);
    auto entries = db::fe::find_entries_by_content_hash(ctx.database(), *key);
    if (!entries) {
        log::error(kTarget, "error reading file from db", {{"error", entries.error().log_debug()}});
        return server_error(request);
    }
    if (entries->empty()) return not_found(request);
    for (const db::Entry& e : *entries) {
        // Entries that are not raster-like are skipped, since their files would not do as a
        // picture.
        if (!e.is_raster_like()) continue;
        auto path = db::fe::fe_impl::entry_path(ctx.store, e);
        if (!path) return answer_failed(request, std::move(path).error());
        const std::string p = path->to_path_buf().string();
        // The first entry with a file on disk wins, its own path before its cached copy. No
        // open-file cache is passed from here, so the file is opened for this request alone.
        if (file_exists(ctx, p)) return serve_master_file(ctx, std::move(request), e.content_type, p);
        auto cache = cache_copy_path(ctx, e);
        if (!cache) return not_found(request);
        const std::string c = cache->to_path_buf().string();
        if (file_exists(ctx, c)) return serve_master_file(ctx, std::move(request), e.content_type, c);
    }
    // Reached when no raster-like entry has a file on disk. front() is valid because the empty
    // list was answered above.
    return serve_entry_icon(ctx, std::move(request), entries->front());
}

// Served from the store alone, with the usual image options applied. A missing store, a failed
// read and an unknown key all give not found, so the client cannot tell them apart.
Result<void, Error> serve_avatar(FileSide& ctx, FileRequest request) {
    const std::string* key = segment(request, 1);
    if (!key) return not_found(request);
    if (!ctx.thumbs) return not_found(request);
    auto stored = ctx.thumbs->get_avatar(*key);
    if (!stored) return not_found(request);
    if (*stored) return send_record(std::move(**stored), std::move(request));
    log::warn(kTarget, "TODO: Fetch remote avatar path: " + *key);
    return not_found(request);
}

}  // namespace vellora::core::file_server
