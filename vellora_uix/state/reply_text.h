// The texts with which failed requests are answered. The desktop application
// shows them to the user as they are, so they are fixed here once.
#pragma once

#include <string>
#include <string_view>

#include "vellora_core/library/library.h"
#include "vellora_core/records/error.h"

namespace vellora::uix::reply_text {

inline constexpr std::string_view kSwitchLibraryFailed = "文件读写错误，请更换存储位置";
inline constexpr std::string_view kDiskReadWrite = "磁盘读写错误";
inline constexpr std::string_view kCannotSwitchLibrary = "无法切换资源库";
inline constexpr std::string_view kVersionRequestFailed = "版本请求失败";
inline constexpr std::string_view kDatabaseError = "数据库错误";
inline constexpr std::string_view kLoginFirst = "操作错误，请先登录";
inline constexpr std::string_view kInstallFolder = "请勿将资源库设置在应用安装目录";
inline constexpr std::string_view kSameNameLibrary = "该目录下已存在其他同名资源库，请更改资源库存放位置";
// The same two, as the log writes them.
inline constexpr std::string_view kInstallFolderEnglish = "Do not put the library in the application's install folder";
inline constexpr std::string_view kSameNameLibraryEnglish =
    "Another library of the same name already exists in this folder: choose another place for the library";
inline constexpr std::string_view kTagExistsInGroup = "标签创建失败 当前标签组下已存在同名标签";
inline constexpr std::string_view kUntitledFolder = "未命名文件夹";

// "文件夹 '<name>' 已经存在"
std::string folder_exists(std::string_view name);

// What a failed library operation answers: the carried text of a user error,
// the core error's debug text for anything else.
std::string library_failure(const core::Error& e);

}  // namespace vellora::uix::reply_text
