#include "libs/files/block.h"

#include "libs/codec/codec.h"

namespace vellora::files {

VL_CODEC_RECORD(Block, "struct Block",
                field<&Block::offset>("offset"),
                field<&Block::size>("size"),
                field<&Block::weak_hash>("weak_hash"),
                field<&Block::hash>("hash"),
                field<&Block::bucket>("bucket"),
                field<&Block::suffix>("suffix"),
                field<&Block::secret>("secret"),
                field<&Block::chunker>("chunker"))

VL_CODEC_RECORD(BlockIndex, "struct BlockIndex",
                field<&BlockIndex::file_hash>("file_hash"),
                field<&BlockIndex::blocks>("blocks"),
                field<&BlockIndex::size>("size", optional),
                field<&BlockIndex::content_type>("content_type", optional))

VL_CODEC_RECORD(RemoteBlob, "struct RemoteBlob",
                field<&RemoteBlob::hash>("hash"),
                field<&RemoteBlob::bucket>("bucket"),
                field<&RemoteBlob::suffix>("suffix"),
                field<&RemoteBlob::secret>("secret"),
                field<&RemoteBlob::chunker>("chunker"),
                field<&RemoteBlob::size>("size"))

std::string RemoteBlob::debug_without_secret() const {
    return "RemoteBlob { hash: \"" + hash + "\", bucket: \"" + bucket + "\", suffix: \"" + suffix + "\", chunker: \"" +
           chunker + "\", size: " + std::to_string(size) + " }";
}

std::string write_blocks(const std::vector<Block>& blocks) {
    std::string out;
    out.reserve(128);
    out += codec::write(blocks);
    return out;
}

Result<std::vector<Block>, codec::Error> read_blocks(std::string_view text) {
    return codec::read_text<std::vector<Block>>(text);
}
Result<Block, codec::Error> read_block(const codec::Value& v) { return codec::read<Block>(v); }
Result<BlockIndex, codec::Error> read_block_index(const codec::Value& v) { return codec::read<BlockIndex>(v); }
Result<RemoteBlob, codec::Error> read_remote_blob(const codec::Value& v) { return codec::read<RemoteBlob>(v); }

chunker::LocalBlock to_local(const Block& b) { return {b.hash, b.chunker, b.offset, b.size, b.weak_hash}; }

}  // namespace vellora::files
