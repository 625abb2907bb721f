#include "vellora_uix/nav/page.h"

#include "vellora_uix/state/records.h"

namespace vellora::uix::nav {

protocol::Route PageFactory::default_route() const { return state::default_route(); }

// The factory without page kinds: every target gets the blank page (the
// running program uses the pages' factory).
std::unique_ptr<Page> PageFactory::create_page(const protocol::Route&) {
    return std::make_unique<BlankPage>(next_page_id());
}

}  // namespace vellora::uix::nav
