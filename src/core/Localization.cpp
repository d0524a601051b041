/*
 * Keeps a table from key to text, loaded from configuration-file text by boost::program_options
 * with unregistered options allowed. It formats strings by replacing {0} to {9} or named
 * placeholders with argument values. Loading from bytes or a file merges into the existing table,
 * while Update with a Table replaces it whole. A string argument that names a key is replaced by
 * that key's text.
 */
#include "core/Localization.h"

#include "core/Exceptions.h"
#include "core/FileUtil.h"

#include <boost/program_options/errors.hpp>
#include <boost/program_options/options_description.hpp>
#include <boost/program_options/parsers.hpp>

#include <deque>
#include <locale>
#include <sstream>

namespace Quelix {
namespace {

void ReplaceAll(std::string& text, const std::string& placeholder, const std::string& replacement)
{
    if (placeholder.empty()) return;
    // The search resumes after the inserted text, so a replacement is never expanded again.
    // Replacing "{0}" with "{0}{0}" in "a{0}" gives "a{0}{0}" and stops.
    for (size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + replacement.size())) {
        text.replace(at, placeholder.size(), replacement);
    }
}

// Converts a scalar argument to text and replaces the placeholder with it.
class LocalizationVisitor : public boost::static_visitor<void> {
public:
    LocalizationVisitor(std::string& text, const std::string& placeholder) : text_(text), placeholder_(placeholder) {}
    void operator()(double value) const
    {
        std::ostringstream out;
        // The classic locale makes 2.5 print as "2.5" whatever the global locale uses as a decimal
        // separator.
        out.imbue(std::locale::classic());
        out << value;
        ReplaceAll(text_, placeholder_, out.str());
    }
    void operator()(int value) const { ReplaceAll(text_, placeholder_, std::to_string(value)); }
    void operator()(const std::string& value) const { ReplaceAll(text_, placeholder_, value); }

private:
    std::string& text_;
    const std::string& placeholder_;
};

}  // namespace

Localization::Localization(const std::string& fileName) { Update(fileName); }
Localization::Localization(const ByteVector& bytes) { Initialize(bytes); }
Localization::Localization(const Table& table) : table_(table) {}

void Localization::Initialize(const ByteVector& bytes)
{
    std::string text(bytes.begin(), bytes.end());
    // A leading byte order mark is removed so that the first key is read without it.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    try {
        std::istringstream in(text);
        boost::program_options::options_description none;
        // The empty description together with true lets every key through as an unregistered
        // option.
        InitializeMap(boost::program_options::parse_config_file(in, none, true));
    } catch (const boost::program_options::invalid_config_file_syntax& e) {
        // The parser's own what() substitutes "%...%" tokens until none is left,
        // which never ends when the offending line holds such a token itself:
        // the message is made here from the line.
        throw Exception(6, "the options configuration file contains an invalid line '" + e.tokens() + "'");
    } catch (const std::exception& e) {
        // Every other parse error becomes code 6 with the library's own message.
        throw Exception(6, e.what());
    }
}

void Localization::InitializeMap(const boost::program_options::parsed_options& parsedOptions)
{
    // Collected first, so that nothing is stored when anything fails.
    Table updated = table_;
    for (const auto& option : parsedOptions.options)
        updated[option.string_key] = option.value.empty() ? std::string() : option.value.front();
    table_.swap(updated);
}

void Localization::Update(const std::string& fileName)
{
    ByteVectorPtr bytes = ReadFile(fileName);
    // An empty file gives a null pointer and leaves the table unchanged.
    if (bytes) Initialize(*bytes);
}

void Localization::Update(const ByteVector& bytes) { Initialize(bytes); }
void Localization::Update(const Table& table) { table_ = table; }

bool Localization::ContainsKey(const std::string& key) const { return table_.count(key) != 0; }

std::string Localization::GetString(const std::string& key, const std::vector<LocalizationArgument>& arguments) const
{
    auto it = table_.find(key);
    // Code 5 means the key is not in the table.
    if (it == table_.end()) throw Exception(5, "Could not find key: \"" + key + "\" in localization.");
    std::string text = it->second;
    std::deque<std::string> placeholders;
    // There are ten positional placeholders, so any argument after the tenth is ignored.
    for (int i = 0; i < 10; ++i) placeholders.push_back("{" + std::to_string(i) + "}");
    for (const LocalizationArgument& argument : arguments) {
        if (placeholders.empty()) break;
        // A map argument also uses up a positional placeholder, even though it replaces only named
        // ones.
        StringReplace(text, placeholders.front(), argument);
        placeholders.pop_front();
    }
    return text;
}

std::string Localization::GetString(const std::string& key, const LocalizationArgument& a0,
                                    const LocalizationArgument& a1, const LocalizationArgument& a2,
                                    const LocalizationArgument& a3, const LocalizationArgument& a4,
                                    const LocalizationArgument& a5, const LocalizationArgument& a6,
                                    const LocalizationArgument& a7, const LocalizationArgument& a8,
                                    const LocalizationArgument& a9) const
{
    // The ten arguments are packed into a vector in order, so each takes the positional slot of
    // its index.
    return GetString(key, std::vector<LocalizationArgument>{a0, a1, a2, a3, a4, a5, a6, a7, a8, a9});
}

void Localization::StringReplace(std::string& text, const std::string& placeholder,
                                 const LocalizationArgument& argument) const
{
    // The cases rely on the variant's alternative order: map, double, int, then string.
    switch (argument.which()) {
    case 0:
        for (const auto& entry : boost::get<std::map<std::string, LocalizationValue>>(argument))
            StringReplace(text, "{" + entry.first + "}", entry.second);
        break;
    case 1: StringReplace(text, placeholder, LocalizationValue(boost::get<double>(argument))); break;
    case 2: StringReplace(text, placeholder, LocalizationValue(boost::get<int>(argument))); break;
    default: StringReplace(text, placeholder, LocalizationValue(boost::get<std::string>(argument))); break;
    }
}

void Localization::StringReplace(std::string& text, const std::string& placeholder,
                                 const LocalizationValue& value) const
{
    if (const std::string* s = boost::get<std::string>(&value)) {
        // An empty string replaces nothing, so its placeholder stays in the text.
        if (s->empty()) return;
        // Example: with "greet" = "Hi {0}" and "world" = "Earth", GetString("greet", "world")
        // gives "Hi Earth". The looked-up text is inserted as it is, without further substitution.
        auto it = table_.find(*s);
        if (it != table_.end()) {
            ReplaceAll(text, placeholder, it->second);
            return;
        }
    }
    // Numbers, and strings that are not keys, are inserted as text by the visitor.
    boost::apply_visitor(LocalizationVisitor(text, placeholder), value);
}

}  // namespace Quelix
