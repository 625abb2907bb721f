// Byte sinks: every engine writer appends through `Writer::write_all`.
// `CountingWriter` tracks the offsets that formats store; `ByteCount` measures
// a record without producing it.
#pragma once

#include <cstdint>
#include <vector>

#include "lumidex/common/io_error.h"

namespace lumidex::common {

class Writer {
public:
    virtual ~Writer() = default;
    virtual IoResult<void> write_all(const uint8_t* data, size_t len) = 0;
    virtual IoResult<void> flush() { return {}; }
    IoResult<void> write_all(Bytes b) { return write_all(b.data(), b.size()); }
};

// Appends to a byte vector it does not own; never fails.
class VecWriter final : public Writer {
public:
    explicit VecWriter(std::vector<uint8_t>& out) : out_(out) {}
    IoResult<void> write_all(const uint8_t* data, size_t len) override {
        out_.insert(out_.end(), data, data + len);
        return {};
    }
    using Writer::write_all;

private:
    std::vector<uint8_t>& out_;
};

// Collects small writes and hands them to the inner writer in larger pieces.
class BufferedWriter final : public Writer {
public:
    BufferedWriter(Writer& inner, size_t capacity) : inner_(inner), capacity_(capacity) { buf_.reserve(capacity); }
    IoResult<void> write_all(const uint8_t* data, size_t len) override {
        if (buf_.size() + len > capacity_) {
            VL_TRY(drain());
            if (len >= capacity_) return inner_.write_all(data, len);
        }
        buf_.insert(buf_.end(), data, data + len);
        return {};
    }
    using Writer::write_all;
    IoResult<void> flush() override {
        VL_TRY(drain());
        return inner_.flush();
    }

private:
    IoResult<void> drain() {
        if (buf_.empty()) return {};
        VL_TRY(inner_.write_all(buf_.data(), buf_.size()));
        buf_.clear();
        return {};
    }
    Writer& inner_;
    size_t capacity_;
    std::vector<uint8_t> buf_;
};

class CountingWriter final : public Writer {
public:
    explicit CountingWriter(Writer& inner) : inner_(inner) {}
    // Nesting takes the inner writer as a Writer&, never a copy.
    CountingWriter(const CountingWriter&) = delete;
    CountingWriter& operator=(const CountingWriter&) = delete;
    IoResult<void> write_all(const uint8_t* data, size_t len) override {
        VL_TRY(inner_.write_all(data, len));
        written_ += len;
        return {};
    }
    using Writer::write_all;
    IoResult<void> flush() override { return inner_.flush(); }
    uint64_t written_bytes() const { return written_; }
    Writer& inner() { return inner_; }

private:
    Writer& inner_;
    uint64_t written_ = 0;
};

class ByteCount final : public Writer {
public:
    IoResult<void> write_all(const uint8_t*, size_t len) override {
        total_ += len;
        return {};
    }
    using Writer::write_all;
    uint64_t total() const { return total_; }

private:
    uint64_t total_ = 0;
};

// Number of bytes `serialize(Writer&)` of the record writes.
template <class Record>
uint64_t num_bytes(const Record& record) {
    ByteCount sink;
    (void)record.serialize(sink);
    return sink.total();
}

}  // namespace lumidex::common
