/*
 * Builds `LumidexError` values out of the narrower errors and turns all of them into text. A
 * factory sets the kind together with the payload member that belongs to it; `to_string` and
 * `debug` later switch on that kind and read the same member, so a kind must never be stored
 * without its payload. The narrower errors format themselves first and `LumidexError` wraps the
 * result. Display text is a sentence for people, while debug text spells out variant and field
 * names.
 */
#include "lumidex/src/core/error.h"

#include "base/debug_text.h"

namespace lumidex {
namespace {

// Strings in the debug forms below pass through this one helper, so paths and messages are quoted
// alike.
std::string err_q(const std::string& s) { return vellora::debug_quoted(s); }

std::string err_version_text(uint32_t v) { return std::to_string(v); }

}  // namespace

// The kind name stands bare, while the error's own display text goes in as one quoted string.
std::string io_error_debug(const IoError& e) {
    return "Custom { kind: " + std::string(common::io_error_kind_name(e.kind)) + ", error: " + err_q(e.to_string()) +
           " }";
}

// `io_error` is read for FailedToCreateTempDir and IoError, so whoever builds one of these two
// must fill it. FailedToCreateTempDir leaves `path` out of the text.
std::string OpenDirectoryError::debug() const {
    switch (kind) {
        case Kind::DoesNotExist: return "DoesNotExist(" + err_q(path) + ")";
        case Kind::NotADirectory: return "NotADirectory(" + err_q(path) + ")";
        case Kind::FailedToCreateTempDir: return "FailedToCreateTempDir(" + io_error_debug(*io_error) + ")";
        case Kind::IoError:
            return "IoError { io_error: " + io_error_debug(*io_error) + ", directory_path: " + err_q(path) + " }";
    }
    // Reached only when `kind` holds a value outside the enum. The switch has no default, which
    // lets a compiler warn about a newly added kind without a case.
    return {};
}

// The version hint is derived from the index, not from the library: an index of release 0.21.0 in
// format 6 gives "index format 6 (e.g. 0.21.x)", with the patch number replaced by "x".
std::string IndexIncompatibility::text() const {
    if (kind == Kind::CompressionDiffers) {
        return "Library was compiled with " + err_q(library_compression) + " compression, index was compressed with " +
               err_q(index_compression) + ". Change the feature flag to " + err_q(index_compression) +
               " and rebuild the library";
    }
    const std::string fmt = err_version_text(index_version.index_format_version);
    return "Library version: " + err_version_text(library_version.index_format_version) + ", index version: " + fmt +
           ". Change lumidex to a version compatible with index format " + fmt + " (e.g. " +
           err_version_text(index_version.major) + "." + err_version_text(index_version.minor) +
           ".x) and rebuild your project.";
}

// IncompatibleIndex prints the full sentence of `incompatibility` unquoted and drops `path`.
std::string OpenReadError::debug() const {
    switch (kind) {
        case Kind::FileDoesNotExist: return "FileDoesNotExist(" + err_q(path) + ")";
        case Kind::IoError: return "IoError { io_error: " + io_error_debug(*io_error) + ", filepath: " + err_q(path) + " }";
        case Kind::IncompatibleIndex: return "IncompatibleIndex(" + incompatibility.text() + ")";
    }
    return {};
}

// Whatever is not FileAlreadyExists takes the I/O form, so `io_error` has to be set for it.
std::string OpenWriteError::debug() const {
    if (kind == Kind::FileAlreadyExists) return "FileAlreadyExists(" + err_q(path) + ")";
    return "IoError { io_error: " + io_error_debug(*io_error) + ", filepath: " + err_q(path) + " }";
}

std::string DeleteError::debug() const {
    if (kind == Kind::FileDoesNotExist) return "FileDoesNotExist(" + err_q(path) + ")";
    return "IoError { io_error: " + io_error_debug(*io_error) + ", filepath: " + err_q(path) + " }";
}

std::string LockError::debug() const {
    if (kind == Kind::LockBusy) return "LockBusy";
    return "IoError(" + io_error_debug(*io_error) + ")";
}

// The closing full stop is added here, so a comment that brings its own would show two. Without a
// `filepath` the bracketed part is left out: "Data corruption: bad list."
std::string DataCorruption::text() const {
    std::string out = "Data corruption";
    if (filepath) out += " (in file `" + err_q(*filepath) + "`)";
    out += ": " + comment + ".";
    return out;
}

// The payload moves to the heap behind a pointer to const, so copies of the returned error share
// one unchangeable payload.
LumidexError LumidexError::from(OpenDirectoryError e) {
    LumidexError r(Kind::OpenDirectoryError);
    r.dir_ = std::make_shared<const OpenDirectoryError>(std::move(e));
    return r;
}
LumidexError LumidexError::from(OpenReadError e) {
    LumidexError r(Kind::OpenReadError);
    r.read_ = std::make_shared<const OpenReadError>(std::move(e));
    return r;
}
LumidexError LumidexError::from(OpenWriteError e) {
    LumidexError r(Kind::OpenWriteError);
    r.write_ = std::make_shared<const OpenWriteError>(std::move(e));
    return r;
}
// `share` never returns null, so `io_error()` of the result can be dereferenced.
LumidexError LumidexError::from_io_error(IoError e) {
    LumidexError r(Kind::IoError);
    r.io_ = share(std::move(e));
    return r;
}
LumidexError LumidexError::from(DataCorruption e) {
    LumidexError r(Kind::DataCorruption);
    r.corruption_ = std::make_shared<const DataCorruption>(std::move(e));
    return r;
}
// `message` may be absent; both texts then print the word None in its place.
LumidexError LumidexError::lock_failure(LockError e, std::optional<std::string> message) {
    LumidexError r(Kind::LockFailure);
    r.lock_ = std::make_shared<const LockError>(std::move(e));
    r.lock_message_ = std::move(message);
    return r;
}
LumidexError LumidexError::incompatible(IndexIncompatibility e) {
    LumidexError r(Kind::IncompatibleIndex);
    r.incompat_ = std::make_shared<const IndexIncompatibility>(std::move(e));
    return r;
}
// For kinds that need no payload other than `text_`. A kind such as OpenReadError must come from
// its own factory, since printing it reads a pointer that stays null here. A text given with
// Poisoned or IndexAlreadyExists is kept in `text()` but not printed.
LumidexError LumidexError::of(Kind kind, std::string text) {
    LumidexError r(kind);
    r.text_ = std::move(text);
    return r;
}
// With kind name K and text t, `to_string` gives AggregationError DateHistogramParseError(K("t")),
// and `debug` puts one more pair of brackets around the inner part.
LumidexError LumidexError::aggregation(std::string parse_kind, std::string text) {
    LumidexError r(Kind::AggregationError);
    r.aggregation_kind_ = std::move(parse_kind);
    r.text_ = std::move(text);
    return r;
}

// Plain texts go between single quotes as they are, without `err_q`: the field title gives "The
// field does not exist: 'title'", where `debug` gives FieldNotFound("title").
std::string LumidexError::to_string() const {
    switch (kind_) {
        case Kind::AggregationError:
            return "AggregationError DateHistogramParseError(" + aggregation_kind_ + "(" + err_q(text_) + "))";
        case Kind::OpenDirectoryError: return "Failed to open the directory: '" + dir_->debug() + "'";
        case Kind::OpenReadError: return "Failed to open file for read: '" + read_->debug() + "'";
        case Kind::OpenWriteError: return "Failed to open file for write: '" + write_->debug() + "'";
        case Kind::IndexAlreadyExists: return "Index already exists";
        case Kind::LockFailure:
            return "Failed to acquire Lockfile: " + lock_->debug() + ". " +
                   (lock_message_ ? "Some(" + err_q(*lock_message_) + ")" : std::string("None"));
        case Kind::IoError: return "An IO error occurred: '" + io_->to_string() + "'";
        case Kind::DataCorruption: return "Data corrupted: '" + corruption_->text() + "'";
        case Kind::Poisoned: return "A thread holding the locked panicked and poisoned the lock";
        case Kind::FieldNotFound: return "The field does not exist: '" + text_ + "'";
        case Kind::InvalidArgument: return "An invalid argument was passed: '" + text_ + "'";
        case Kind::ErrorInThread: return "An error occurred in a thread: '" + text_ + "'";
        case Kind::IndexBuilderMissingArgument:
            return "Missing required index builder argument when open/create index: '" + text_ + "'";
        case Kind::SchemaError: return "Schema error: '" + text_ + "'";
        case Kind::SystemError: return "System error.'" + text_ + "'";
        // The only payload kind printed without a lead-in, because its text is already a full
        // message.
        case Kind::IncompatibleIndex: return incompat_->text();
        case Kind::InternalError: return "Internal error: '" + text_ + "'";
    }
    return {};
}

// Nested errors contribute their own `debug()` form. DataCorruption and IncompatibleIndex have no
// such form, so their sentence from `text()` stands unquoted inside the brackets.
std::string LumidexError::debug() const {
    switch (kind_) {
        case Kind::AggregationError:
            return "AggregationError(DateHistogramParseError(" + aggregation_kind_ + "(" + err_q(text_) + ")))";
        case Kind::OpenDirectoryError: return "OpenDirectoryError(" + dir_->debug() + ")";
        case Kind::OpenReadError: return "OpenReadError(" + read_->debug() + ")";
        case Kind::OpenWriteError: return "OpenWriteError(" + write_->debug() + ")";
        case Kind::IndexAlreadyExists: return "IndexAlreadyExists";
        case Kind::LockFailure:
            return "LockFailure(" + lock_->debug() + ", " +
                   (lock_message_ ? "Some(" + err_q(*lock_message_) + ")" : std::string("None")) + ")";
        case Kind::IoError: return "IoError(" + io_error_debug(*io_) + ")";
        case Kind::DataCorruption: return "DataCorruption(" + corruption_->text() + ")";
        case Kind::Poisoned: return "Poisoned";
        case Kind::FieldNotFound: return "FieldNotFound(" + err_q(text_) + ")";
        case Kind::InvalidArgument: return "InvalidArgument(" + err_q(text_) + ")";
        case Kind::ErrorInThread: return "ErrorInThread(" + err_q(text_) + ")";
        case Kind::IndexBuilderMissingArgument: return "IndexBuilderMissingArgument(" + err_q(text_) + ")";
        case Kind::SchemaError: return "SchemaError(" + err_q(text_) + ")";
        case Kind::SystemError: return "SystemError(" + err_q(text_) + ")";
        case Kind::IncompatibleIndex: return "IncompatibleIndex(" + incompat_->text() + ")";
        case Kind::InternalError: return "InternalError(" + err_q(text_) + ")";
    }
    return {};
}

}  // namespace lumidex
