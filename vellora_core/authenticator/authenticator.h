// The library's login in memory: the stored login loaded at open, assembled
// in steps by a login (tokens, device, account), persisted and announced
// only when complete, and saved to the key-store file before a change
// returns, so that a rotated refresh token is on disk before it is used. A
// refreshed token that cannot be saved is used all the same (the cloud has
// spent the old one) and written by the next save of the key store.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <variant>

#include "base/channel.h"
#include "vellora_core/context/context.h"
#include "vellora_core/context/cloud_services.h"
#include "vellora_core/fs/services.h"
#include "vellora_core/metadata/metadata.h"

namespace vellora::core::library {
struct Providers;
}

namespace vellora::core::authenticator {

namespace state {
struct Empty {};
struct Token {
    records::Token token;
};
struct TokenDevice {
    records::Token token;
    records::Device device;
};
struct Complete {
    records::Auth auth;
};
}  // namespace state
using AuthState = std::variant<state::Empty, state::Token, state::TokenDevice, state::Complete>;

class StoredAuthenticator final : public Authenticator {
public:
    // Without metadata nothing is persisted; without a sender nothing is announced.
    StoredAuthenticator(std::optional<metadata::LibraryMetadata> metadata, std::optional<Sender<AuthEvent>> events,
                        AuthState initial);

    std::optional<records::Auth> get_auth() const override;
    bool is_logged_in() const override;
    std::optional<records::Token> token() const override;
    std::optional<records::Device> device() const override;
    Result<void, Error> set_token(records::Token token) override;
    Result<void, Error> set_device(records::Device device) override;
    Result<void, Error> set_account(records::Account account) override;
    Result<void, Error> save_auth(records::Auth auth) override;
    Result<void, Error> delete_auth() override;
    void change_published() override;
    void wait_changes_published(std::chrono::milliseconds limit) override;
    AuthState state() const;

private:
    // `keep_unsaved`: a login whose save to disk failed is installed all the
    // same (a refreshed token replaces one the cloud no longer accepts).
    Result<void, Error> save_locked(records::Auth auth, bool keep_unsaved = false);

    std::optional<metadata::LibraryMetadata> metadata_;
    std::optional<Sender<AuthEvent>> events_;
    // One change at a time, held across the key store; the state's own lock
    // only while a copy is taken or the new state set.
    std::recursive_mutex change_mu_;
    mutable std::shared_mutex state_mu_;
    AuthState state_;
    // Changes posted and published, so that a login's own status follows its AuthChanged.
    std::mutex published_mu_;
    std::condition_variable published_cv_;
    std::uint64_t posted_ = 0;
    std::uint64_t published_ = 0;
};

// Reads the stored login: a login gives the complete state, none or an
// unreadable one the empty state (warned "Failed get credential from db ").
std::shared_ptr<StoredAuthenticator> load(const metadata::LibraryMetadata& metadata, Sender<AuthEvent> events);

// What the file-system side asks (whether the library holds a login),
// answered by the authenticator.
class AuthLoginState final : public fs::LoginState {
public:
    explicit AuthLoginState(std::shared_ptr<const Authenticator> auth) : auth_(std::move(auth)) {}
    bool is_logged_in() const override { return auth_ && auth_->is_logged_in(); }

private:
    std::shared_ptr<const Authenticator> auth_;
};

// `load_authenticator` and the stored-login reader of the providers.
void install(library::Providers& providers);

}  // namespace vellora::core::authenticator
