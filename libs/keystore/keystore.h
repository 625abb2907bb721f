// The key store: a library's small set of secret values (set-up status, owner,
// stored login) as one JSON document, kept in memory behind a read-write lock
// and on disk as the encrypted file .vellora/keystore. Changes only mark the
// store dirty; its owner decides when to save.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "libs/keystore/key.h"
#include "libs/keystore/keystore_error.h"
#include "platform/file_system.h"

namespace vellora::keystore {

// How a record type turns into JSON text and back; the record's owner
// specialises it (the codec's declaration of the record does the work).
template <class T>
struct RecordJson;

template <>
struct RecordJson<uint64_t> {
    static Result<std::string, std::string> to_json(uint64_t value);
    static Result<uint64_t, std::string> from_json(std::string_view json);
};

class Keystore {
public:
    // A missing file gives an empty store; a file that does not decrypt or
    // whose content is not JSON is an error (only a 0-byte file is empty).
    // Reads and saves go through `files`.
    static Result<Keystore, KeystoreError> open(std::shared_ptr<platform::FileSystem> files, std::filesystem::path path,
                                                const KeySetting& key = KeySetting::builtin());

    template <class T>
    Result<std::optional<T>, KeystoreError> get(std::string_view key) const {
        auto text = get_json(key);
        if (!text) return std::optional<T>();
        auto value = RecordJson<T>::from_json(*text);
        if (!value.ok()) return err(KeystoreError{KeystoreErrorKind::Json, std::move(value).error()});
        return std::optional<T>(std::move(value).value());
    }

    template <class T>
    Result<void, KeystoreError> set(std::string_view key, const T& value) {
        auto text = RecordJson<T>::to_json(value);
        if (!text.ok()) return err(KeystoreError{KeystoreErrorKind::Json, std::move(text).error()});
        return set_json(key, *text);
    }

    // The stored value as compact JSON text; none when absent.
    std::optional<std::string> get_json(std::string_view key) const;
    Result<void, KeystoreError> set_json(std::string_view key, std::string_view json_text);
    void remove(std::string_view key);
    // The whole document as JSON text, for replace() on another store.
    std::string snapshot() const;
    Result<void, KeystoreError> replace(std::string_view document_json);
    bool is_dirty() const;
    // Writes a synced temporary file and renames it over the store, so the
    // file on disk is always either the old store or the new one.
    Result<void, KeystoreError> save();

private:
    struct State;
    explicit Keystore(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace vellora::keystore
