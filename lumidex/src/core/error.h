// The engine's error, `LumidexError`, and the errors of opening directories,
// files and lock files that it carries. Display and debug texts are the ones
// the library search logs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "lumidex/common/io_error.h"

namespace lumidex {

using common::IoError;
using common::IoErrorKind;
// Shared so that error values can be copied freely.
using IoErrorPtr = std::shared_ptr<const IoError>;
// Never null, so an empty `IoErrorPtr` in the structs below can only mean that no I/O error was
// stored.
inline IoErrorPtr share(IoError e) { return std::make_shared<const IoError>(std::move(e)); }

// Filled by position in braces, so the field order matters to callers. Equality compares all four
// numbers, the patch number included.
struct Version {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t patch = 0;
    // Counts apart from the release numbers: release 0.19.0 goes with format 5.
    uint32_t index_format_version = 0;
    bool operator==(const Version&) const = default;
};
inline constexpr Version ENGINE_VERSION{0, 19, 0, 5};

// `path` is printed for every kind except FailedToCreateTempDir.
struct OpenDirectoryError {
    enum class Kind { DoesNotExist, NotADirectory, FailedToCreateTempDir, IoError } kind = Kind::DoesNotExist;
    std::string path;
    // Must be set for FailedToCreateTempDir and IoError, and may stay null for the other two.
    IoErrorPtr io_error;
    std::string debug() const;
};

// `kind` decides which pair counts: CompressionDiffers reads the two compression names,
// VersionDiffers the two versions. The unused pair can keep its defaults.
struct IndexIncompatibility {
    enum class Kind { CompressionDiffers, VersionDiffers } kind = Kind::VersionDiffers;
    std::string library_compression;
    std::string index_compression;
    Version library_version;
    Version index_version;
    std::string text() const;
};

// IncompatibleIndex has no factory here, so its builder sets `kind` and `incompatibility`
// directly.
struct OpenReadError {
    enum class Kind { FileDoesNotExist, IoError, IncompatibleIndex } kind = Kind::FileDoesNotExist;
    std::string path;
    IoErrorPtr io_error;
    IndexIncompatibility incompatibility;
    // Filled by position: a member added or moved above must be followed here and in `io`.
    static OpenReadError does_not_exist(std::string p) { return {Kind::FileDoesNotExist, std::move(p), nullptr, {}}; }
    static OpenReadError io(IoError e, std::string p) { return {Kind::IoError, std::move(p), share(std::move(e)), {}}; }
    std::string debug() const;
};

// `io_error` belongs to the IoError kind alone; a value left at its defaults means
// FileAlreadyExists with an empty path.
struct OpenWriteError {
    enum class Kind { FileAlreadyExists, IoError } kind = Kind::FileAlreadyExists;
    std::string path;
    IoErrorPtr io_error;
    std::string debug() const;
};

struct DeleteError {
    enum class Kind { FileDoesNotExist, IoError } kind = Kind::FileDoesNotExist;
    std::string path;
    IoErrorPtr io_error;
    std::string debug() const;
};

// Carries no path. A LockBusy value needs no further member, which is also what the defaults give.
struct LockError {
    enum class Kind { LockBusy, IoError } kind = Kind::LockBusy;
    IoErrorPtr io_error;
    std::string debug() const;
};

// `filepath` stays empty when the damage cannot be tied to a file, as with `comment_only`.
struct DataCorruption {
    std::optional<std::string> filepath;
    std::string comment;
    static DataCorruption comment_only(std::string c) { return {std::nullopt, std::move(c)}; }
    std::string text() const;
};

// A tagged value: `kind_` says which of the payload members is filled. The constructor is private,
// so values start in the factories, which keep tag and payload in step. Copying copies strings and
// shared pointers, not the nested errors.
class LumidexError {
public:
    // Values run from 0 for AggregationError to 16 for InternalError in the order listed, so a
    // kind inserted in the middle renumbers those after it.
    enum class Kind : uint8_t {
        AggregationError = 0,
        OpenDirectoryError,
        OpenReadError,
        OpenWriteError,
        IndexAlreadyExists,
        LockFailure,
        IoError,
        DataCorruption,
        Poisoned,
        FieldNotFound,
        InvalidArgument,
        ErrorInThread,
        IndexBuilderMissingArgument,
        SchemaError,
        SystemError,
        IncompatibleIndex,
        InternalError,
    };

    Kind kind() const { return kind_; }

    static LumidexError from(OpenDirectoryError e);
    static LumidexError from(OpenReadError e);
    static LumidexError from(OpenWriteError e);
    static LumidexError from_io_error(IoError e);
    static LumidexError from(DataCorruption e);
    static LumidexError lock_failure(LockError e, std::optional<std::string> message);
    static LumidexError incompatible(IndexIncompatibility e);
    // The variants without payload and those that carry a text.
    static LumidexError of(Kind kind, std::string text = {});
    // The aggregation error: its kind name and text.
    static LumidexError aggregation(std::string parse_kind, std::string text);

    // The text of the text variants (FieldNotFound, InvalidArgument, ...).
    const std::string& text() const { return text_; }
    // This accessor and the other pointer accessors return null when the error is of another kind.
    // The object pointed to lives as long as some copy of this error does.
    const OpenDirectoryError* open_directory_error() const { return dir_.get(); }
    const OpenReadError* open_read_error() const { return read_.get(); }
    const OpenWriteError* open_write_error() const { return write_.get(); }
    const LockError* lock_error() const { return lock_.get(); }
    // Empty for a lock failure without a message and for every other kind too, so `kind()` must be
    // checked to tell them apart.
    const std::optional<std::string>& lock_message() const { return lock_message_; }
    const IoError* io_error() const { return io_.get(); }
    const DataCorruption* data_corruption() const { return corruption_.get(); }
    const IndexIncompatibility* incompatibility() const { return incompat_.get(); }

    std::string to_string() const;  // the display text
    std::string debug() const;

private:
    explicit LumidexError(Kind k) : kind_(k) {}
    Kind kind_;
    // Also holds the text of an aggregation error, next to its kind name in `aggregation_kind_`.
    std::string text_;
    std::string aggregation_kind_;
    std::shared_ptr<const OpenDirectoryError> dir_;
    std::shared_ptr<const OpenReadError> read_;
    std::shared_ptr<const OpenWriteError> write_;
    std::shared_ptr<const LockError> lock_;
    std::optional<std::string> lock_message_;
    IoErrorPtr io_;
    std::shared_ptr<const DataCorruption> corruption_;
    std::shared_ptr<const IndexIncompatibility> incompat_;
};

template <class T>
using LumidexResult = vellora::Result<T, LumidexError>;

// The debug form of an I/O error inside the engine errors.
std::string io_error_debug(const IoError& e);

}  // namespace lumidex
