// The plugin records: one plugin's manifest, the window it asks for, and the
// repository manifest of every plugin that can be installed. Read from an
// installed plugin's "manifest.json", from the cached repository file (JSON
// text) and from the fetched repository (a parsed value); the repository is
// written back to its cache as compact text in declared member order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "libs/codec/error.h"
#include "libs/codec/value.h"
#include "vellora_uix/state/records.h"

namespace vellora::uix::state::plugins {

using state::PluginType;

struct Window {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    bool modal = false;
    friend bool operator==(const Window&, const Window&) = default;
};

struct Plugin {
    std::string id;  // the folder name once installed, the map key in a repository
    std::string name;
    std::string description;
    std::string version;
    std::string author;
    std::optional<std::string> icon;
    PluginType plugin_type = PluginType::Viewer;
    std::optional<std::vector<std::string>> associated_file_types;
    std::optional<std::string> label;
    std::optional<std::string> main;  // "index.html" when absent, once installed
    std::optional<Window> window;
    std::optional<std::string> minimum_core_version;
    // Once installed: the plugin's page on disk, its folder joined with the
    // manifest's `main`. Never read from or written to a manifest.
    std::optional<std::string> path;
    friend bool operator==(const Plugin&, const Plugin&) = default;
};

struct Repository {
    std::unordered_map<std::string, Plugin> plugins;
    // Content type -> id of the plugin that views it.
    std::unordered_map<std::string, std::string> association;
    friend bool operator==(const Repository&, const Repository&) = default;
};

// From JSON text: every error ends with where the reader stopped ("... at
// line 1 column 12"); a repeated key is refused.
Result<Plugin, codec::Error> read_plugin_text(std::string_view json_text);
Result<Window, codec::Error> read_window_text(std::string_view json_text);
Result<Repository, codec::Error> read_repository_text(std::string_view json_text);
// From a parsed value (members sorted, one per key).
Result<Repository, codec::Error> read_repository(const codec::Value& v);

// Compact text, members in declared order, empty optionals as null.
std::string repository_text(const Repository& r);
// null, or {"height","modal","width"}.
codec::Value window_value(const std::optional<Window>& w);
// The twelve members as a generic value (sorted).
codec::Value plugin_value(const Plugin& p);

}  // namespace vellora::uix::state::plugins
