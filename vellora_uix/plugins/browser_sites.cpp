/*
 * Serves the sites manifest and the site scripts from the sites folder or the release host, and
 * stores what it fetches in that folder. The manifest goes to the host first once its copy is
 * stale, then falls back to the copy and at last to null, with problems only logged. A script goes
 * to the folder first, and its problems are returned to the caller.
 */
#include "vellora_uix/plugins/browser_sites.h"

#include <system_error>

#include "base/log.h"
#include "base/utf8.h"
#include "libs/codec/json_text.h"
#include "platform/file_system.h"
#include "vellora_uix/plugins/files.h"

namespace vellora::uix::plugins {

namespace fs = std::filesystem;

namespace {

// Unreadable files and invalid text both come back as Io errors.
Result<std::string, Error> read_utf8(platform::FileSystem& files, const fs::path& path) {
    auto read = platform::read_file(files, path);
    if (!read.ok()) return err(Error::io(read.error()));
    std::string text = std::move(read).value();
    if (!utf8::is_valid(text)) return err(Error::io(ForeignError{"stream did not contain valid UTF-8", "InvalidData"}));
    return text;
}

Error http_error(const FetchError& e) { return Error::http(ForeignError{e.display, e.debug}); }

}  // namespace

std::string sites_base(const std::string& release_endpoint) { return release_endpoint + "/sites"; }

Result<void, Error> save_json(platform::FileSystem& files, const fs::path& path, const codec::Value& value) {
    auto written = write_file(files, path, codec::to_text(value.normalized()));
    if (!written) return err(Error::io(written.error()));
    return {};
}

codec::Value load_manifest(platform::FileSystem& files, const fs::path& sites_dir, const std::string& base) {
    const fs::path path = sites_dir / "manifest.json";
    // A missing file counts as stale too, so the first call fetches.
    if (is_stale(files, path, kSitesManifestFreshness)) {
        auto fetched = fetch_json(base + "/manifest.json", kSitesRequestTimeout);
        if (fetched) {
            log::info(kBrowserSitesTarget, "Saving browser sites manifest");
            // A failed save costs only the cached copy; the fetched value is still returned.
            if (auto saved = save_json(files, path, *fetched); !saved) {
                log::warn(kBrowserSitesTarget, "Failed to save sites repository manifest", {{"error", saved.error().log_debug()}});
            }
            return std::move(fetched).value();
        }
        log::warn(kBrowserSitesTarget, "Failed to load sites repository manifest from remote", {{"error", fetched.error().debug}});
    }
    // Reached with a fresh copy or after a failed fetch, when an old manifest still beats none.
    auto text = read_utf8(files, path);
    if (text) {
        auto parsed = codec::parse(*text);
        if (parsed) return parsed->normalized();
        log::warn(kBrowserSitesTarget, "Failed to load sites manifest from file",
                  {{"error", Error::json(parsed.error()).log_debug()}, {"path", path.string()}});
        return codec::Value();
    }
    log::warn(kBrowserSitesTarget, "Failed to load sites manifest from file",
              {{"error", text.error().log_debug()}, {"path", path.string()}});
    return codec::Value();
}

Result<std::string, Error> load_script(platform::FileSystem& files, const fs::path& sites_dir, const std::string& base,
                                       const std::string& site_id) {
    // The id becomes both a file name and the end of the request address, so it is checked before
    // either use. Ids such as ".." or "a/b" fail without a request.
    if (!plain_name(site_id)) return err(Error::io(std::make_error_code(std::errc::invalid_argument)));
    const fs::path path = sites_dir / "scripts" / site_id;
    // There is no age check here: a changed script on the host is picked up only once the file is
    // gone. A file that can't be read gives an error, not a new fetch.
    if (platform::exists_no_follow(files, path)) return read_utf8(files, path);
    auto body = fetch(base + "/scripts/" + site_id, kSitesRequestTimeout);
    if (!body) return err(http_error(body.error()));
    std::string text(body->begin(), body->end());
    // An answer that is not text is never cached: it would be served for good.
    if (!utf8::is_valid(text)) return err(Error::io(ForeignError{"stream did not contain valid UTF-8", "InvalidData"}));
    // Unlike with the manifest, a failed write fails the call even though the text is at hand.
    if (auto written = write_file(files, path, text); !written) return err(Error::io(written.error()));
    return text;
}

}  // namespace vellora::uix::plugins
