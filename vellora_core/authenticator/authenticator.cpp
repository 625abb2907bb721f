/*
 * Holds one login as a four-step state and moves it forward as the token, device and account
 * arrive. Readers copy out of the state under a shared lock, while each change first takes
 * `change_mu_` and works on a copy. A change to a partial login just swaps the state; one that
 * completes or alters a full login goes through `save_locked`, which writes the key store, then
 * sets the state, then posts the event. Posted and published events are counted, so that a caller
 * can wait until its own change has been announced.
 */
#include "vellora_core/authenticator/authenticator.h"

#include "base/log.h"
#include "vellora_core/library/providers.h"

namespace vellora::core::authenticator {

namespace {
constexpr const char* kAuthTarget = "vellora_core::authenticator";
}

StoredAuthenticator::StoredAuthenticator(std::optional<metadata::LibraryMetadata> metadata,
                                         std::optional<Sender<AuthEvent>> events, AuthState initial)
    : metadata_(std::move(metadata)), events_(std::move(events)), state_(std::move(initial)) {}

// Returns a copy, so the setters can inspect it with `state_mu_` released and then take that lock
// exclusively. The copy stays current for them because they hold `change_mu_`.
AuthState StoredAuthenticator::state() const {
    std::shared_lock lock(state_mu_);
    return state_;
}

std::optional<records::Auth> StoredAuthenticator::get_auth() const {
    std::shared_lock lock(state_mu_);
    if (auto* c = std::get_if<state::Complete>(&state_)) return c->auth;
    return std::nullopt;
}

bool StoredAuthenticator::is_logged_in() const {
    std::shared_lock lock(state_mu_);
    return std::holds_alternative<state::Complete>(state_);
}

// A token is visible from the first login step on, while `get_auth` still gives nothing until the
// account has arrived.
std::optional<records::Token> StoredAuthenticator::token() const {
    std::shared_lock lock(state_mu_);
    if (auto* t = std::get_if<state::Token>(&state_)) return t->token;
    if (auto* td = std::get_if<state::TokenDevice>(&state_)) return td->token;
    if (auto* c = std::get_if<state::Complete>(&state_)) return c->auth.token;
    return std::nullopt;
}

std::optional<records::Device> StoredAuthenticator::device() const {
    std::shared_lock lock(state_mu_);
    if (auto* td = std::get_if<state::TokenDevice>(&state_)) return td->device;
    if (auto* c = std::get_if<state::Complete>(&state_)) return c->auth.device;
    return std::nullopt;
}

Result<void, Error> StoredAuthenticator::save_auth(records::Auth auth) {
    std::lock_guard change(change_mu_);
    return save_locked(std::move(auth));
}

// The caller holds `change_mu_`. An error return leaves state and key-store document as they were
// and posts no event.
Result<void, Error> StoredAuthenticator::save_locked(records::Auth next, bool keep_unsaved) {
    log::debug(kAuthTarget, "Saving auth: " + next.debug());
    std::optional<records::Auth> current = get_auth();
    if (current && *current == next) return {};
    // A refresh may bring only a new access token: {at-2, none} over {at-1, rt-1} is stored as
    // {at-2, rt-1}. Without this the login could not be refreshed again.
    if (!next.token.refresh_token && current && current->token.refresh_token)
        next.token.refresh_token = current->token.refresh_token;
    if (metadata_) {
        // On disk before the change counts: a refresh token that rotated must
        // survive a crash. A failed write leaves the document as it was, but
        // for a refreshed token (below).
        const std::string before = metadata_->keystore().snapshot();
        auto stored = metadata_->set_auth(next);
        // `stored` is reused for the file write, so this remembers which of the two steps failed.
        // A failed `set_auth` always puts the document back; after a failed write, `keep_unsaved`
        // leaves the new login in it.
        const bool in_document = stored.ok();
        if (stored.ok()) stored = metadata_->save_keystore();
        if (!stored.ok()) {
            if (!keep_unsaved || !in_document) (void)metadata_->keystore().replace(before);
            if (!keep_unsaved) return stored;
            // The cloud has already spent the old refresh token: the new one
            // is the only login left. It stays in the document, which stays
            // dirty, so the next save of the key store writes it.
            log::error(kAuthTarget, "Failed to save new token, kept in memory until the key store can be saved",
                       {{"error", stored.error().log_text()}});
        }
    }
    {
        // Set only after the key store is dealt with, and unlocked again before the event is sent.
        // `next` is copied here because the event takes it by move.
        std::unique_lock lock(state_mu_);
        state_ = state::Complete{next};
    }
    // Only a delivered event is counted: counting a failed send would leave
    // `wait_changes_published` waiting for a publication that cannot come.
    if (events_ && events_->send(AuthEvent{auth_event::Changed{std::move(next), std::move(current)}}).ok()) {
        std::lock_guard lock(published_mu_);
        ++posted_;
    }
    return {};
}

// On a complete login this succeeds even when the key store cannot be written, since it passes
// `keep_unsaved`.
Result<void, Error> StoredAuthenticator::set_token(records::Token token) {
    std::lock_guard change(change_mu_);
    AuthState now = state();
    if (std::holds_alternative<state::Empty>(now) || std::holds_alternative<state::Token>(now)) {
        std::unique_lock lock(state_mu_);
        state_ = state::Token{std::move(token)};
        return {};
    }
    // `td` points into the local copy `now`, so assigning `state_` does not disturb it.
    if (auto* td = std::get_if<state::TokenDevice>(&now)) {
        std::unique_lock lock(state_mu_);
        state_ = state::TokenDevice{std::move(token), td->device};
        return {};
    }
    records::Auth auth = std::get<state::Complete>(now).auth;
    if (auth.token == token) return {};
    auth.token = std::move(token);
    return save_locked(std::move(auth), true);
}

// The token has to come first: with no token there is no state to hold a device, and the call
// succeeds without effect.
Result<void, Error> StoredAuthenticator::set_device(records::Device device) {
    std::lock_guard change(change_mu_);
    AuthState now = state();
    if (std::holds_alternative<state::Empty>(now)) return {};
    if (auto* t = std::get_if<state::Token>(&now)) {
        std::unique_lock lock(state_mu_);
        state_ = state::TokenDevice{t->token, device};
        return {};
    }
    if (auto* td = std::get_if<state::TokenDevice>(&now)) {
        std::unique_lock lock(state_mu_);
        state_ = state::TokenDevice{td->token, device};
        return {};
    }
    records::Auth auth = std::get<state::Complete>(now).auth;
    auth.device = device;
    return save_locked(std::move(auth));
}

// The last step of a login: with token and device present it forms the full record and saves it.
// Earlier than that the account is dropped and success returned.
Result<void, Error> StoredAuthenticator::set_account(records::Account account) {
    std::lock_guard change(change_mu_);
    AuthState now = state();
    if (auto* td = std::get_if<state::TokenDevice>(&now))
        return save_locked(records::Auth{td->token, td->device, std::move(account)});
    if (auto* c = std::get_if<state::Complete>(&now)) {
        records::Auth auth = c->auth;
        auth.account = std::move(account);
        return save_locked(std::move(auth));
    }
    return {};
}

Result<void, Error> StoredAuthenticator::delete_auth() {
    std::lock_guard change(change_mu_);
    std::optional<records::Auth> current = get_auth();
    if (!current) return {};
    log::debug(kAuthTarget, "Deleting auth: " + current->debug());
    if (metadata_) {
        const std::string before = metadata_->keystore().snapshot();
        // On failure the document is restored and the login stays in memory, so both still agree.
        if (auto r = metadata_->remove_auth(); !r.ok()) {
            (void)metadata_->keystore().replace(before);
            return r;
        }
    }
    {
        std::unique_lock lock(state_mu_);
        state_ = state::Empty{};
    }
    if (events_ && events_->send(AuthEvent{auth_event::Deleted{std::move(*current)}}).ok()) {
        std::lock_guard lock(published_mu_);
        ++posted_;
    }
    return {};
}

void StoredAuthenticator::change_published() {
    {
        // Counted under the mutex, so a waiter cannot miss the wake-up between testing the counts
        // and going to sleep.
        std::lock_guard lock(published_mu_);
        ++published_;
    }
    published_cv_.notify_all();
}

void StoredAuthenticator::wait_changes_published(std::chrono::milliseconds limit) {
    std::unique_lock lock(published_mu_);
    // The counts are running totals. `>=` is needed because an event can be published before its
    // sender has counted it (published 1, posted 0). A timeout returns just as success does.
    published_cv_.wait_for(lock, limit, [this] { return published_ >= posted_; });
}

std::shared_ptr<StoredAuthenticator> load(const metadata::LibraryMetadata& metadata, Sender<AuthEvent> events) {
    AuthState initial = state::Empty{};
    auto stored = metadata.auth();
    if (!stored.ok()) {
        log::warn(kAuthTarget, "Failed get credential from db " + stored.error().log_text());
    } else if (*stored) {
        // The first star opens the result, the second the optional login inside it.
        initial = state::Complete{**stored};
    }
    return std::make_shared<StoredAuthenticator>(metadata, std::move(events), std::move(initial));
}

void install(library::Providers& providers) {
    providers.load_authenticator = [](const metadata::LibraryMetadata& md,
                                      Sender<AuthEvent> events) -> std::shared_ptr<Authenticator> {
        return load(md, std::move(events));
    };
    providers.read_stored_auth = [](const metadata::LibraryMetadata& md) { return md.auth(); };
}

}  // namespace vellora::core::authenticator
