// Schema upgrades of main.db: the stored version, the chain of steps 2..10
// (each in its own BEGIN IMMEDIATE transaction that also stores its version),
// and the small script helpers the steps share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "vellora_core/db/sqlite/connection.h"
#include "vellora_core/util/error.h"

namespace vellora::core::db {
class Flake;
}

namespace vellora::core::db::upgrade {

inline constexpr std::uint32_t kTargetVersion = 10;

// The stored schema_version: decimal digits with an optional leading '+'; no
// row gives 1. Any other text fails: the version cannot be told then.
Result<std::uint32_t, Error> read_schema_version(sqlite::Connection& conn);
// Parses the stored text (exposed for tests).
Result<std::uint32_t, Error> parse_schema_version(const std::string& text);

// Runs the steps from `version` up to 10; nothing for 10 or more.
Result<void, Error> upgrade_database(sqlite::Connection& conn, std::shared_ptr<Flake> flake,
                                     std::uint32_t version);

// Runs the steps from `version` up to `target` only (fixtures of older files).
Result<void, Error> upgrade_database_to(sqlite::Connection& conn, std::shared_ptr<Flake> flake,
                                        std::uint32_t version, std::uint32_t target);

// "DROP TRIGGER IF EXISTS <name>;" per name, joined by line feeds.
std::string drop_triggers_script(const std::vector<std::string>& names);
// Runs `script` as one batch inside `begin` ... COMMIT; rolls back on failure.
Result<void, Error> execute_script(sqlite::Connection& conn, const std::string& script, const std::string& begin);
// Logs "Uninstall triggers: a, b, ..." and drops them (missing ones are fine).
Result<void, Error> uninstall_triggers(sqlite::Connection& conn, const std::vector<std::string>& names);

// The version statement of step `n`.
std::string version_statement(std::uint32_t n);

}  // namespace vellora::core::db::upgrade
