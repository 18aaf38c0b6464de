#include "script.h"

#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>

namespace fake_llm {

namespace {

std::string read_text(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

Reply parse_reply(const Json& j) {
    if (!j.is_object()) throw std::runtime_error("a reply must be an object: " + j.dump());
    Reply r;
    r.status = j.value("status", 200u);
    r.content_type = j.value("content_type", std::string("application/json"));
    r.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
    r.pause = std::chrono::milliseconds(j.value("pause_ms", 0));
    r.hang_before_reply = j.value("hang", false);
    r.drop = j.value("drop", false);
    if (auto e = j.find("endless"); e != j.end()) {
        if (e->is_object()) {
            r.endless = true;
            r.endless_text = e->value("text", r.endless_text);
            r.endless_pause = std::chrono::milliseconds(e->value("pause_ms", 0));
            if (r.endless_text.empty()) throw std::runtime_error("an endless body needs a text");
        } else {
            r.endless = e->get<bool>();
        }
    }
    if (auto h = j.find("headers"); h != j.end()) {
        for (const auto& [name, value] : h->items()) r.headers.emplace_back(name, value.get<std::string>());
    }
    if (auto b = j.find("body"); b != j.end()) r.body = b->get<std::string>();
    if (auto b = j.find("json"); b != j.end()) r.body = b->dump();
    if (auto f = j.find("body_fill"); f != j.end()) r.body = std::string(f->get<std::size_t>(), 'a');
    if (auto f = j.find("file"); f != j.end()) r.body = read_text(f->get<std::string>());
    if (auto n = j.find("content_length"); n != j.end()) r.content_length = n->get<std::uint64_t>();
    if (auto c = j.find("chunks"); c != j.end()) {
        for (const Json& chunk : *c) r.chunks.push_back({r.chunks.empty() ? std::chrono::milliseconds(0) : r.pause, chunk.get<std::string>()});
    }
    if (auto e = j.find("ending"); e != j.end()) {
        const std::string ending = e->get<std::string>();
        if (ending == "hang") r.ending = Ending::hang;
        else if (ending == "cut") r.ending = Ending::cut;
        else if (ending != "complete") throw std::runtime_error("unknown ending " + ending);
    }
    if (auto o = j.find("openai_chat"); o != j.end()) r.openai_chat = *o;
    if (auto o = j.find("ollama_chat"); o != j.end()) {
        if (!o->is_object()) throw std::runtime_error("ollama_chat must be an object");
        r.ollama_chat = *o;
    }
    return r;
}

Script::Script(std::string file) : file_(std::move(file)) {
    if (!file_.empty()) load(read_text(file_));
}

void Script::load(const std::string& text) {
    const Json script = Json::parse(text);
    std::map<std::string, std::vector<Reply>> routes;
    for (const auto& [route, replies] : script.at("routes").items()) {
        std::vector<Reply> list;
        if (replies.is_array()) {
            for (const Json& r : replies) list.push_back(parse_reply(r));
        } else {
            list.push_back(parse_reply(replies));
        }
        if (list.empty()) throw std::runtime_error("route " + route + " has no replies");
        routes[route] = std::move(list);
    }
    routes_ = std::move(routes);
    text_ = text;
    const Json generation = script.value("generation", Json());
    if (generation != generation_) used_.clear();
    generation_ = generation;
}

std::optional<Reply> Script::next(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex_);
    if (!file_.empty()) {
        try {
            if (std::string text = read_text(file_); text != text_) load(text);
        } catch (const std::exception& e) {
            std::cerr << "fake-llm: keeping the last script: " << e.what() << '\n';
        }
    }
    auto it = routes_.find(method + " " + path);
    if (it == routes_.end()) return std::nullopt;
    std::size_t& used = used_[it->first];
    const Reply& r = it->second[std::min(used, it->second.size() - 1)];
    ++used;
    return r;
}

}  // namespace fake_llm
