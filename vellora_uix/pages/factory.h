// The page factory of the running engine: the files page for the listings
// (and the blank route), the file page for one file, the tags page; the
// blank page for the targets whose pages come later.
#pragma once

#include <memory>

#include "vellora_uix/nav/page.h"

namespace vellora::uix::pages {

class PagesFactory final : public nav::PageFactory {
public:
    std::unique_ptr<nav::Page> create_page(const protocol::Route& route) override;
};

}  // namespace vellora::uix::pages
