#include "libs/keystore/keystore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "platform/durable_file.h"

namespace vellora::keystore {

namespace fs = std::filesystem;
using nlohmann::json;

struct Keystore::State {
    mutable std::shared_mutex mu;
    json document = json::object();
    json saved = json::object();
    fs::path path;
    KeySetting key;
    std::shared_ptr<platform::FileSystem> files;
    bool dirty = false;

    explicit State(KeySetting k) : key(std::move(k)) {}
};

namespace {

KeystoreError io_error(int e) { return KeystoreError{KeystoreErrorKind::Io, platform::OsError::from_errno(e).display()}; }
KeystoreError io_error(const platform::OsError& e) { return KeystoreError{KeystoreErrorKind::Io, e.display()}; }
KeystoreError io_error(const std::error_code& e) { return io_error(e.value()); }

// Deep equality in which an integer never equals a floating-point number.
bool strict_equal(const json& a, const json& b) {
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
            if (ia.key() != ib.key() || !strict_equal(*ia, *ib)) return false;
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (!strict_equal(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

Result<std::string, KeystoreError> read_all(platform::FileSystem& files, const fs::path& path) {
    auto fd = files.open(path, O_RDONLY);
    if (!fd.ok()) return err(io_error(fd.error()));
    std::string data;
    char buf[8192];
    for (;;) {
        auto n = files.read(fd.value().get(), buf, sizeof buf);
        if (!n.ok()) return err(io_error(n.error()));
        if (n.value() == 0) break;
        data.append(buf, n.value());
    }
    return data;
}

Result<json, KeystoreError> parse(std::string_view text) {
    try {
        return json::parse(text);
    } catch (const json::exception& e) {
        return err(KeystoreError{KeystoreErrorKind::Json, e.what()});
    }
}

constexpr std::uint64_t kMaxStoreBytes = 16 << 20;

}  // namespace

Result<std::string, std::string> RecordJson<uint64_t>::to_json(uint64_t value) { return std::to_string(value); }

Result<uint64_t, std::string> RecordJson<uint64_t>::from_json(std::string_view text) {
    try {
        return json::parse(text).get<uint64_t>();
    } catch (const json::exception& e) {
        return err(std::string(e.what()));
    }
}

Result<Keystore, KeystoreError> Keystore::open(std::shared_ptr<platform::FileSystem> files, fs::path path,
                                               const KeySetting& key) {
    auto state = std::make_shared<State>(key);
    state->path = std::move(path);
    state->files = std::move(files);
    auto st = state->files->stat(state->path);
    if (!st.ok()) {
        // No file yet is an empty store; any other failure must not be mistaken for one,
        // or the next save would replace a store that only could not be read.
        if (st.error() != std::errc::no_such_file_or_directory) return err(io_error(st.error()));
        return Keystore(std::move(state));
    }
    // A store is a small file: a pipe or a device in its place would be read
    // for ever, or until memory runs out.
    if (!st->is_regular() || st->size > kMaxStoreBytes)
        return err(KeystoreError{KeystoreErrorKind::Io, state->path.string() + ": not a key store file"});
    VL_TRY_ASSIGN(std::string data, read_all(*state->files, state->path));
    if (!data.empty()) {
        std::array<uint8_t, kKeyLen> k;
        key.build(k);
        VL_TRY_ASSIGN(std::string plain,
                      decrypt(k, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size())));
        VL_TRY_ASSIGN(state->document, parse(plain));
    }
    state->saved = state->document;
    return Keystore(std::move(state));
}

std::optional<std::string> Keystore::get_json(std::string_view key) const {
    std::shared_lock lock(state_->mu);
    const json& doc = state_->document;
    if (!doc.is_object()) return std::nullopt;
    auto it = doc.find(key);
    if (it == doc.end()) return std::nullopt;
    return it->dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<void, KeystoreError> Keystore::set_json(std::string_view key, std::string_view json_text) {
    VL_TRY_ASSIGN(json value, parse(json_text));
    std::unique_lock lock(state_->mu);
    if (!state_->document.is_object())
        return err(KeystoreError{KeystoreErrorKind::Json, "the stored document is not an object"});
    state_->document[std::string(key)] = std::move(value);
    state_->dirty = true;
    return {};
}

void Keystore::remove(std::string_view key) {
    std::unique_lock lock(state_->mu);
    if (!state_->document.is_object()) return;
    auto it = state_->document.find(key);
    if (it == state_->document.end()) return;
    state_->document.erase(it);
    state_->dirty = true;
}

std::string Keystore::snapshot() const {
    std::shared_lock lock(state_->mu);
    return state_->document.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<void, KeystoreError> Keystore::replace(std::string_view document_json) {
    VL_TRY_ASSIGN(json doc, parse(document_json));
    std::unique_lock lock(state_->mu);
    state_->document = std::move(doc);
    state_->dirty = true;
    return {};
}

bool Keystore::is_dirty() const {
    std::shared_lock lock(state_->mu);
    return state_->dirty;
}

Result<void, KeystoreError> Keystore::save() {
    std::unique_lock lock(state_->mu);
    State& s = *state_;
    if (!s.dirty) return {};
    if (strict_equal(s.document, s.saved)) return {};

    std::string plain;
    try {
        plain = s.document.dump(2, ' ', false, json::error_handler_t::strict);
    } catch (const json::exception& e) {
        return err(KeystoreError{KeystoreErrorKind::Json, e.what()});
    }
    std::array<uint8_t, kKeyLen> k;
    s.key.build(k);
    VL_TRY_ASSIGN(std::string sealed, encrypt(k, plain));  // clears k

    // Flushed before one rename over the old store, so a crash never leaves a
    // store that cannot be read, nor a moment without one. Whatever stands at
    // the temporary name (a link planted in the library folder, a file left
    // open to others) goes first: the login is never written through it.
    if (auto w = platform::replace_file_durably(*s.files, s.path, sealed, 0600); !w.ok()) return err(io_error(w.error()));

    s.saved = s.document;
    s.dirty = false;
    return {};
}

}  // namespace vellora::keystore
