// What Python's hashlib reads of a file plainly, as a reader independent of
// the program: "<length> <sha256> <content hash>", the content hash being the
// sha256 over the sha256 of each 4 MiB block. Empty when python3 is missing.
#pragma once

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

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

// Every name below each of `roots` as Python reads it, by path relative to
// its root: "folder", "link <target>" (never followed) or the sha256 of a
// file's bytes. One Python run for all; empty trees when python3 is missing.
inline std::vector<std::map<std::string, std::string>> python_trees(const std::vector<std::filesystem::path>& roots) {
    std::string cmd =
        "python3 -c 'import hashlib,os,sys\nfor i,r in enumerate(sys.argv[1:]):\n for d,ds,fs in os.walk(r):\n"
        "  for n in ds+fs:\n   p=os.path.join(d,n)\n   w=\"link \"+os.readlink(p) if os.path.islink(p) else \"folder\""
        " if os.path.isdir(p) else hashlib.sha256(open(p,\"rb\").read()).hexdigest()\n"
        "   print(str(i)+\"\\t\"+os.path.relpath(p,r)+\"\\t\"+w)'";
    for (const auto& r : roots) cmd += " '" + r.string() + "'";
    std::string out;
    if (std::FILE* f = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, f)) out += buf;
        ::pclose(f);
    }
    std::vector<std::map<std::string, std::string>> trees(roots.size());
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const auto a = line.find('\t');
        const auto b = a == std::string::npos ? a : line.find('\t', a + 1);
        if (b == std::string::npos) continue;
        const std::size_t i = std::stoul(line.substr(0, a));
        if (i < trees.size()) trees[i][line.substr(a + 1, b - a - 1)] = line.substr(b + 1);
    }
    return trees;
}

}  // namespace vellora::test_support
