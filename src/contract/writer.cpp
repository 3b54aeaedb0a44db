#include "contract/writer.hpp"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace tavrel::contract {

struct JsonWriter::Impl {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer{buffer};
};

namespace {
rapidjson::SizeType length(std::string_view s) {
    return static_cast<rapidjson::SizeType>(s.size());
}
}  // namespace

JsonWriter::JsonWriter() : impl_(std::make_unique<Impl>()) {}
JsonWriter::~JsonWriter() = default;

void JsonWriter::null() {
    impl_->writer.Null();
}
void JsonWriter::boolean(bool value) {
    impl_->writer.Bool(value);
}
void JsonWriter::integer(std::int64_t value) {
    impl_->writer.Int64(value);
}
void JsonWriter::number(std::string_view text) {
    impl_->writer.RawValue(text.data(), text.size(), rapidjson::kNumberType);
}
void JsonWriter::text(std::string_view utf8) {
    impl_->writer.String(utf8.data(), length(utf8));
}
void JsonWriter::begin_object() {
    impl_->writer.StartObject();
}
void JsonWriter::key(std::string_view name) {
    impl_->writer.Key(name.data(), length(name));
}
void JsonWriter::end_object() {
    impl_->writer.EndObject();
}
void JsonWriter::begin_list() {
    impl_->writer.StartArray();
}
void JsonWriter::end_list() {
    impl_->writer.EndArray();
}

std::string_view JsonWriter::view() const {
    return {impl_->buffer.GetString(), impl_->buffer.GetSize()};
}
std::string JsonWriter::take() {
    return std::string(view());
}

}  // namespace tavrel::contract
