/*
 * Chooses the page type by which alternative the route's target holds, and gives the new page its
 * own id from next_page_id.
 */
#include "vellora_uix/pages/factory.h"

#include "vellora_uix/pages/browser_page.h"
#include "vellora_uix/pages/file_page.h"
#include "vellora_uix/pages/files_page.h"
#include "vellora_uix/pages/tags_page.h"

namespace vellora::uix::pages {

namespace rm = protocol::route_match;

std::unique_ptr<nav::Page> PagesFactory::create_page(const protocol::Route& route) {
    const auto& t = route.target;
    if (auto* all = std::get_if<rm::FilesAll>(&t)) return std::make_unique<FilesPage>(next_page_id(), route, all->filters);
    // These listings carry no filters of their own, so the files page gets none, unlike FilesAll
    // above.
    if (std::holds_alternative<rm::Blank>(t) || std::holds_alternative<rm::FilesUncategorized>(t) ||
        std::holds_alternative<rm::FilesTrash>(t) || std::holds_alternative<rm::FilesFolder>(t)) {
        return std::make_unique<FilesPage>(next_page_id(), route, std::nullopt);
    }
    // The page gets just an id here; it reads the entry id from its route in init.
    if (std::holds_alternative<rm::FilesFile>(t)) return std::make_unique<FilePage>(next_page_id());
    if (std::holds_alternative<rm::TagsAll>(t)) return std::make_unique<TagsPage>(next_page_id());
    if (std::holds_alternative<rm::Browser>(t)) return std::make_unique<BrowserPage>(next_page_id(), files_, sites_dir_);
    // A target not matched above still yields a page, so the result is not null.
    return std::make_unique<nav::BlankPage>(next_page_id());
}

}  // namespace vellora::uix::pages
