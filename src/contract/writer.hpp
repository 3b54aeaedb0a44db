// The one JSON writer of the house: JSON text written as it is produced, compact or indented, with
// numbers kept as the exact text the caller gives (never through a double). Built on RapidJSON's
// Writer and PrettyWriter.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tavrel::contract {

class JsonWriter {
  public:
    JsonWriter();
    // One value or member per line, each level indented by `spaces` more.
    explicit JsonWriter(unsigned spaces);
    ~JsonWriter();
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    void null();
    void boolean(bool value);
    void integer(std::int64_t value);
    void natural(std::uint64_t value);
    // `text` must be a JSON number; it is written unchanged.
    void number(std::string_view text);
    void text(std::string_view utf8);
    void begin_object();
    void key(std::string_view name);
    void end_object();
    void begin_list();
    void end_list();
    // A list of `items`, each written by `write(*this, item)`.
    template <class Items, class Write>
    void list(const Items& items, Write&& write) {
        begin_list();
        for (const auto& item : items) write(*this, item);
        end_list();
    }

    // The text written so far; complete once every object and list is closed.
    std::string_view view() const;
    std::string take();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavrel::contract
