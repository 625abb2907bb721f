// The programs registered to open a file type. An enumeration over the
// recommended handlers of a type key (".png"), each with a display name, a
// program path, an icon reference, and a way to start it on a file. On Linux
// the handlers come from the XDG MIME associations: the type from the
// shared MIME glob lists, the programs from mimeapps.list and the .desktop
// files under the XDG data folders, started by argument vector.
// RecordingHandlers serves scripted handlers for tests.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/os_error.h"

namespace vellora::platform {

struct IconLocation {
    std::string location;  // "@/abs/file.png" for an image file, else an icon name
    int32_t index = 0;
};

class AssocHandler {
public:
    virtual ~AssocHandler() = default;
    virtual Result<std::string, OsError> ui_name() = 0;
    virtual Result<std::string, OsError> program_path() = 0;
    virtual Result<IconLocation, OsError> icon_location() = 0;
    // Starts the program on the file.
    virtual Result<void, OsError> invoke(const std::string& file_path) = 0;
};

class HandlerEnum {
public:
    virtual ~HandlerEnum() = default;
    // Up to `count` further handlers, in order.
    virtual Result<std::vector<std::shared_ptr<AssocHandler>>, OsError> next(uint32_t count) = 0;
};

class AssocHandlers {
public:
    virtual ~AssocHandlers() = default;
    // The recommended handlers of a type key such as ".png"; a null enumerator
    // means success with nothing to enumerate.
    virtual Result<std::unique_ptr<HandlerEnum>, OsError> enum_recommended(std::string_view type_key) = 0;
};

struct XdgDirs {
    std::string config_home;               // $XDG_CONFIG_HOME or ~/.config
    std::vector<std::string> config_dirs;  // $XDG_CONFIG_DIRS or /etc/xdg
    std::string data_home;                 // $XDG_DATA_HOME or ~/.local/share
    std::vector<std::string> data_dirs;    // $XDG_DATA_DIRS or /usr/local/share:/usr/share

    static XdgDirs from_environment();
};

class XdgAssocHandlers : public AssocHandlers {
public:
    explicit XdgAssocHandlers(XdgDirs dirs) : dirs_(std::move(dirs)) {}
    Result<std::unique_ptr<HandlerEnum>, OsError> enum_recommended(std::string_view type_key) override;

    // The MIME type of a type key from the glob lists; "" when unknown.
    std::string mime_type_for(std::string_view type_key) const;
    // Desktop-file ids recommended for a MIME type, defaults first.
    std::vector<std::string> desktop_ids_for(const std::string& mime) const;

private:
    std::vector<std::string> mimeapps_lists() const;
    std::set<std::string> removed_ids_for(const std::string& mime) const;
    XdgDirs dirs_;
};

AssocHandlers& linux_assoc_handlers();

// The argument vector an Exec line gives for one file (field codes expanded).
std::vector<std::string> expand_exec(const std::string& exec, const std::string& file_path,
                                     const std::string& name, const std::string& icon,
                                     const std::string& desktop_file);

class RecordingHandlers : public AssocHandlers {
public:
    struct Spec {
        std::string ui_name;
        std::string program_path;
        IconLocation icon;
        bool fail_name = false;  // ui_name fails
        bool fail_path = false;  // program_path fails
        std::optional<OsError> invoke_error;
    };

    Result<std::unique_ptr<HandlerEnum>, OsError> enum_recommended(std::string_view type_key) override;

    void set_handlers(std::string type_key, std::vector<Spec> handlers);
    void fail_enum(OsError e);
    void return_null_enum(bool on);
    std::vector<std::string> calls() const;  // "enum .png", "next 10", "invoke <name> <path>"

private:
    friend class RecordingEnum;
    friend class RecordingHandler;
    void record(std::string call);
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, std::vector<Spec>>> types_;
    std::optional<OsError> enum_error_;
    bool null_enum_ = false;
    std::vector<std::string> calls_;
};

}  // namespace vellora::platform
