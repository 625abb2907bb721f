// The page factory of the running engine: the files page for the listings
// (and the blank route), the file page for one file, the tags page, the
// browser page; the blank page for the targets whose pages come later.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "vellora_uix/nav/page.h"

namespace vellora::platform {
class FileSystem;
}

namespace vellora::uix::pages {

class PagesFactory final : public nav::PageFactory {
public:
    // The browser page's sites folder, reached through `files`, is the
    // program's when none is given.
    explicit PagesFactory(std::shared_ptr<platform::FileSystem> files,
                          std::optional<std::filesystem::path> sites_dir = std::nullopt)
        : files_(std::move(files)), sites_dir_(std::move(sites_dir)) {}
    std::unique_ptr<nav::Page> create_page(const protocol::Route& route) override;

private:
    std::shared_ptr<platform::FileSystem> files_;
    std::optional<std::filesystem::path> sites_dir_;
};

}  // namespace vellora::uix::pages
