/*
 * Implements JsonWriter by forwarding each call to one of two RapidJSON writers that share one
 * string buffer. The compact writer always exists; the indented one is made only by the
 * constructor that takes a width, and Impl::write sends every call to it when present, so one
 * object never mixes the two. The text builds up in the buffer, and view or take read it back.
 */
#include "contract/writer.hpp"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <optional>

namespace tavrel::contract {

struct JsonWriter::Impl {
    // The buffer is declared before both writers, which hold a reference to it, so it is
    // constructed before them and destroyed after them.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> compact{buffer};
    std::optional<rapidjson::PrettyWriter<rapidjson::StringBuffer>> indented;

    // Both writers have the same calls but no common base to make them through.
    template <class Call>
    void write(Call&& call) {
        if (indented) {
            call(*indented);
        } else {
            call(compact);
        }
    }
};

namespace {
// Converts a view's length to RapidJSON's size type for the String and Key calls.
rapidjson::SizeType length(std::string_view s) {
    return static_cast<rapidjson::SizeType>(s.size());
}
}  // namespace

JsonWriter::JsonWriter() : impl_(std::make_unique<Impl>()) {}
JsonWriter::JsonWriter(unsigned spaces) : JsonWriter() {
    impl_->indented.emplace(impl_->buffer);
    impl_->indented->SetIndent(' ', spaces);
}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
JsonWriter::~JsonWriter() = default;

void JsonWriter::null() {
    impl_->write([&](auto& w) { w.Null(); });
}
void JsonWriter::boolean(bool value) {
    impl_->write([&](auto& w) { w.Bool(value); });
}
void JsonWriter::integer(std::int64_t value) {
    impl_->write([&](auto& w) { w.Int64(value); });
}
void JsonWriter::natural(std::uint64_t value) {
    impl_->write([&](auto& w) { w.Uint64(value); });
}
void JsonWriter::number(std::string_view text) {
    // RawValue writes the text unchanged but still counts as a value, so RapidJSON still places
    // commas and colons around it.
    impl_->write([&](auto& w) { w.RawValue(text.data(), text.size(), rapidjson::kNumberType); });
}
void JsonWriter::text(std::string_view utf8) {
    impl_->write([&](auto& w) { w.String(utf8.data(), length(utf8)); });
}
void JsonWriter::begin_object() {
    impl_->write([&](auto& w) { w.StartObject(); });
}
void JsonWriter::key(std::string_view name) {
    impl_->write([&](auto& w) { w.Key(name.data(), length(name)); });
}
void JsonWriter::end_object() {
    impl_->write([&](auto& w) { w.EndObject(); });
}
void JsonWriter::begin_list() {
    impl_->write([&](auto& w) { w.StartArray(); });
}
void JsonWriter::end_list() {
    impl_->write([&](auto& w) { w.EndArray(); });
}

std::string_view JsonWriter::view() const {
    return {impl_->buffer.GetString(), impl_->buffer.GetSize()};
}
// Copies the text and leaves the buffer as it was, so view still gives the same text afterwards.
std::string JsonWriter::take() {
    return std::string(view());
}

}  // namespace tavrel::contract
