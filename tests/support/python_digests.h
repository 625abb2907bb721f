// What Python's hashlib reads of a file plainly, as a reader independent of
// the program: "<length> <sha256> <content hash>", the content hash being the
// sha256 over the sha256 of each 4 MiB block. Empty when python3 is missing.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace vellora::test_support {

inline std::string python_digests(const std::filesystem::path& p) {
    const std::string cmd =
        "python3 -c 'import hashlib,sys\nh=hashlib.sha256();d=b\"\";n=0\nfor b in iter(lambda f=open(sys.argv[1],\"rb\"):"
        "f.read(4194304),b\"\"):\n h.update(b);d+=hashlib.sha256(b).digest();n+=len(b)\n"
        "print(n,h.hexdigest(),hashlib.sha256(d).hexdigest())' '" + p.string() + "'";
    std::string out;
    if (std::FILE* f = ::popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, f)) out += buf;
        ::pclose(f);
    }
    return out;
}

}  // namespace vellora::test_support
