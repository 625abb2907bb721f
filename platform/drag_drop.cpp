#include "platform/drag_drop.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <span>

#include "base/utf8.h"
#include "platform/environment.h"

namespace vellora::platform {

namespace {

std::string drag_hr_text(HResult h) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<uint32_t>(h));
    return buf;
}

std::string drag_json_string(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string drag_hex(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

std::optional<GlobalBlock> drag_unhex(std::string_view text) {
    if (text.size() % 2) return std::nullopt;
    GlobalBlock out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned v = 0;
        auto r = std::from_chars(text.data() + i, text.data() + i + 2, v, 16);
        if (r.ec != std::errc() || r.ptr != text.data() + i + 2) return std::nullopt;
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

std::optional<uint64_t> drag_number(std::string_view text) {
    uint64_t v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size())
        return std::nullopt;
    return v;
}

std::string_view drag_trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

FormatEtc drag_request(uint16_t format) {
    FormatEtc f;
    f.cf_format = format;
    return f;
}

}  // namespace

Result<DragScript, std::string> DragScript::parse(std::string_view text) {
    DragScript script;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find_first_of(";\n", at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view step = drag_trim(text.substr(at, end - at));
        at = end + 1;
        if (step.empty()) continue;
        std::size_t space = step.find(' ');
        std::string op(step.substr(0, space));
        std::string arg(space == std::string_view::npos ? std::string_view()
                                                        : drag_trim(step.substr(space + 1)));
        auto bad = [&] { return err("bad drag script step: " + std::string(step)); };
        if (op == "fail") {
            if (arg == "image-manager") {
                script.fail_image_manager = true;
            } else if (arg == "image-init") {
                script.fail_image_init = true;
            } else if (arg.rfind("item-list ", 0) == 0) {
                script.failing_item_paths.insert(utf8::to_utf16(arg.substr(10)));
            } else if (arg.rfind("alloc ", 0) == 0) {
                auto n = drag_number(arg.substr(6));
                if (!n || *n == 0) return bad();
                script.failing_allocation = static_cast<std::size_t>(*n);
            } else {
                return bad();
            }
            continue;
        }
        bool needs_arg =
            op == "enter" || op == "get" || op == "set" || op == "set-copy" || op == "keys";
        bool bare = op == "leave" || op == "query" || op == "feedback" || op == "escape";
        if (!(needs_arg && !arg.empty()) && !(bare && arg.empty())) return bad();
        if ((op == "enter" || op == "keys") && !drag_number(arg)) return bad();
        if (op == "set" || op == "set-copy") {
            std::size_t sp = arg.find(' ');
            if (sp == std::string::npos || !drag_unhex(arg.substr(0, sp))) return bad();
        }
        script.steps.push_back({std::move(op), std::move(arg)});
    }
    return script;
}

DragScript DragScript::standard() {
    DragScript s;
    s.steps = {{"enter", "1"}, {"query", ""}, {"keys", "0"}};
    return s;
}

Result<DragScript, std::string> drag_script_from_environment() {
    auto text = env_text(kDragScriptVariable);
    if (!text) return DragScript::standard();
    return DragScript::parse(*text);
}

class ScriptedImageManager : public DragImageManager {
  public:
    explicit ScriptedImageManager(ScriptedDragDrop& owner) : owner_(owner) {}

    HResult initialize_from_bitmap(DataObject&, ShDragImage& image) override {
        if (owner_.script_.ok() && owner_.script_->fail_image_init) return E_FAIL;
        if (!image.bitmap) return E_INVALIDARG;
        bitmap_ = std::move(image.bitmap);
        const GdiBitmap& b = *bitmap_;
        std::span<const uint8_t> first(b.bits.data(), std::min<std::size_t>(b.bits.size(), 4));
        std::string line = "{\"op\":\"image\",\"width\":" + std::to_string(image.width) +
                           ",\"height\":" + std::to_string(image.height) +
                           ",\"offset_x\":" + std::to_string(image.offset_x) +
                           ",\"offset_y\":" + std::to_string(image.offset_y) + ",\"color_key\":" +
                           drag_json_string(drag_hr_text(static_cast<HResult>(image.color_key))) +
                           ",\"bitmap_width\":" + std::to_string(b.width) +
                           ",\"bitmap_height\":" + std::to_string(b.height) +
                           ",\"bits_per_pixel\":" + std::to_string(b.bits_per_pixel) +
                           ",\"bits_bytes\":" + std::to_string(b.bits.size()) +
                           ",\"first_pixel\":" + drag_json_string(drag_hex(first)) + "}";
        std::lock_guard lock(owner_.mu_);
        owner_.pending_image_ = std::move(line);
        return S_OK;
    }

  private:
    ScriptedDragDrop& owner_;
    BitmapHandle bitmap_;  // deleted with the manager
};

ScriptedDragDrop::ScriptedDragDrop(Result<DragScript, std::string> script, FormatRegistry& formats,
                                   std::optional<std::string> record_path)
    : script_(std::move(script)), formats_(formats), record_path_(std::move(record_path)) {}

Result<std::unique_ptr<DragImageManager>, OsError> ScriptedDragDrop::create_drag_image_manager() {
    if (script_.ok() && script_->fail_image_manager)
        return err(OsError{REGDB_E_CLASSNOTREG, std::string("Class not registered")});
    std::lock_guard lock(mu_);
    ++managers_;
    return std::unique_ptr<DragImageManager>(std::make_unique<ScriptedImageManager>(*this));
}

std::string ScriptedDragDrop::format_json(uint16_t format) const {
    auto name = formats_.name_of(format);
    return "\"format\":" + std::to_string(format) +
           ",\"name\":" + (name ? drag_json_string(*name) : "null");
}

std::optional<uint16_t> ScriptedDragDrop::resolve_format(const std::string& name) const {
    if (auto n = drag_number(name)) {
        if (*n > 0xFFFF) return std::nullopt;
        return static_cast<uint16_t>(*n);
    }
    uint16_t f = formats_.register_format(name);
    if (f == 0) return std::nullopt;
    return f;
}

void ScriptedDragDrop::play(DataObject& data, DropSource& source, std::vector<std::string>& out,
                            HResult& result, uint32_t& effect) {
    // DoDragDrop reports target windows only to a source that answers IDropSourceNotify.
    const bool notify = source.query_interface(InterfaceId::drop_source_notify) == S_OK;
    auto get = [&](const FormatEtc& f) {
        HResult q = data.query_get_data(f);
        out.push_back("{\"op\":\"query_get_data\"," + format_json(f.cf_format) + ",\"hr\":\"" +
                      drag_hr_text(q) + "\"}");
        auto medium = data.get_data(f);
        std::string line = "{\"op\":\"get_data\"," + format_json(f.cf_format) + ",\"hr\":\"" +
                           drag_hr_text(medium.ok() ? S_OK : medium.error()) + "\"";
        if (medium.ok())
            line += ",\"tymed\":" + std::to_string(medium->tymed) + ",\"bytes\":\"" +
                    drag_hex(medium->block) + "\"";
        out.push_back(line + "}");
    };
    auto ask = [&](bool escape, uint32_t keys) {
        HResult h = source.query_continue_drag(escape, keys);
        out.push_back(std::string("{\"op\":\"query_continue_drag\",\"escape\":") +
                      (escape ? "true" : "false") + ",\"key_state\":" + std::to_string(keys) +
                      ",\"hr\":\"" + drag_hr_text(h) + "\"}");
        if (h == S_OK) return false;
        result = h;
        effect = h == DRAGDROP_S_DROP ? DROPEFFECT_COPY : DROPEFFECT_NONE;
        return true;
    };
    for (const auto& step : script_->steps) {
        if (step.op == "enter") {
            if (notify) {
                HResult h = source.drag_enter_target(*drag_number(step.arg));
                out.push_back("{\"op\":\"enter\",\"window\":" + step.arg + ",\"hr\":\"" +
                              drag_hr_text(h) + "\"}");
            }
        } else if (step.op == "leave") {
            if (notify)
                out.push_back("{\"op\":\"leave\",\"hr\":\"" +
                              drag_hr_text(source.drag_leave_target()) + "\"}");
        } else if (step.op == "query") {
            auto formats = data.enum_format_etc(DataDir::get);
            std::string line = "{\"op\":\"enum\",\"hr\":\"" +
                               drag_hr_text(formats.ok() ? S_OK : formats.error()) + "\"";
            if (formats.ok()) {
                line += ",\"formats\":[";
                for (std::size_t i = 0; i < formats->size(); ++i)
                    line += (i ? ",{" : "{") + format_json((*formats)[i].cf_format) +
                            ",\"tymed\":" + std::to_string((*formats)[i].tymed) + "}";
                line += "]";
            }
            out.push_back(line + "}");
            if (formats.ok())
                for (const auto& f : *formats) get(f);
        } else if (step.op == "get") {
            auto f = resolve_format(step.arg);
            if (f) get(drag_request(*f));
        } else if (step.op == "set" || step.op == "set-copy") {
            std::size_t sp = step.arg.find(' ');
            auto f = resolve_format(step.arg.substr(sp + 1));
            if (!f) continue;
            StgMedium medium{TYMED_HGLOBAL, *drag_unhex(step.arg.substr(0, sp)), false};
            HResult h = data.set_data(drag_request(*f), std::move(medium), step.op == "set");
            out.push_back("{\"op\":\"set_data\"," + format_json(*f) +
                          ",\"release\":" + (step.op == "set" ? "true" : "false") + ",\"hr\":\"" +
                          drag_hr_text(h) + "\"}");
        } else if (step.op == "feedback") {
            HResult h = source.give_feedback(DROPEFFECT_COPY);
            out.push_back("{\"op\":\"give_feedback\",\"effect\":1,\"hr\":\"" + drag_hr_text(h) +
                          "\"}");
        } else if (step.op == "keys") {
            if (ask(false, static_cast<uint32_t>(*drag_number(step.arg)))) return;
        } else if (step.op == "escape") {
            if (ask(true, MK_LBUTTON)) return;
        }
    }
    // The script ran out: the buttons are up. A source that still wants to go
    // on has the drag abandoned.
    if (!ask(false, 0)) {
        result = DRAGDROP_S_CANCEL;
        effect = DROPEFFECT_NONE;
    }
}

HResult ScriptedDragDrop::do_drag_drop(const std::shared_ptr<DataObject>& data,
                                       const std::shared_ptr<DropSource>& source,
                                       uint32_t allowed_effects, uint32_t& effect) {
    effect = DROPEFFECT_NONE;
    if (!data || !source || allowed_effects == 0) return E_INVALIDARG;
    std::vector<std::string> out;
    HResult result = E_INVALIDARG;
    {
        std::lock_guard lock(mu_);
        out.push_back("{\"op\":\"begin\",\"allowed_effects\":" + std::to_string(allowed_effects) +
                      "}");
        if (pending_image_) out.push_back(std::move(*pending_image_));
        pending_image_.reset();
    }
    if (script_.ok()) {
        play(*data, *source, out, result, effect);
    } else {
        out.push_back("{\"op\":\"script_error\",\"detail\":" + drag_json_string(script_.error()) +
                      "}");
    }
    out.push_back("{\"op\":\"end\",\"hr\":\"" + drag_hr_text(result) +
                  "\",\"effect\":" + std::to_string(effect) + "}");
    if (record_path_) {
        std::ofstream file(*record_path_, std::ios::app | std::ios::binary);
        for (const auto& l : out) file << l << '\n';
    }
    std::lock_guard lock(mu_);
    lines_.insert(lines_.end(), out.begin(), out.end());
    return result;
}

std::vector<std::string> ScriptedDragDrop::lines() const {
    std::lock_guard lock(mu_);
    return lines_;
}

std::size_t ScriptedDragDrop::image_managers_made() const {
    std::lock_guard lock(mu_);
    return managers_;
}

}  // namespace vellora::platform
