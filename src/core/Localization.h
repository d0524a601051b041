// A table of localized texts with "{0}".."{9}" and "{name}" placeholders, read
// from configuration-file text (key = value lines, [section] prefixes, # comments).
#pragma once

#include "core/ByteBuffer.h"

#include <boost/variant.hpp>

#include <map>
#include <string>
#include <vector>

namespace boost {
namespace program_options {
template <class charT> class basic_parsed_options;
typedef basic_parsed_options<char> parsed_options;
}
}  // namespace boost::program_options

namespace Quelix {

typedef boost::variant<double, int, std::string> LocalizationValue;
typedef boost::variant<std::map<std::string, LocalizationValue>, double, int, std::string> LocalizationArgument;

class Localization {
public:
    typedef std::map<std::string, std::string> Table;

    // Reads the file (Quelix::Exception 1 or 2 when it cannot); an empty file gives
    // an empty table.
    explicit Localization(const std::string& fileName);
    explicit Localization(const ByteVector& bytes);
    explicit Localization(const Table& table);

    // Parses the text and stores every key (existing keys are overwritten, others
    // kept). Text that does not parse throws Quelix::Exception 6 and changes nothing.
    void Initialize(const ByteVector& bytes);
    void Update(const std::string& fileName);
    void Update(const ByteVector& bytes);
    // Replaces the whole table.
    void Update(const Table& table);

    bool ContainsKey(const std::string& key) const;
    // Every entry, in key order.
    const Table& Entries() const { return table_; }

    // The key's text with "{0}", "{1}", ... replaced by the arguments in order (at
    // most ten). A missing key throws Quelix::Exception 5.
    std::string GetString(const std::string& key, const std::vector<LocalizationArgument>& arguments) const;
    std::string GetString(
        const std::string& key, const LocalizationArgument& a0 = std::string(),
        const LocalizationArgument& a1 = std::string(), const LocalizationArgument& a2 = std::string(),
        const LocalizationArgument& a3 = std::string(), const LocalizationArgument& a4 = std::string(),
        const LocalizationArgument& a5 = std::string(), const LocalizationArgument& a6 = std::string(),
        const LocalizationArgument& a7 = std::string(), const LocalizationArgument& a8 = std::string(),
        const LocalizationArgument& a9 = std::string()) const;

    // Replaces `placeholder` in `text`: a map fills "{name}" placeholders from its
    // entries; an empty string replaces nothing; a string that is a key inserts
    // that key's text; anything else is inserted as text.
    void StringReplace(std::string& text, const std::string& placeholder, const LocalizationArgument& argument) const;

    void InitializeMap(const boost::program_options::parsed_options& parsedOptions);

private:
    void StringReplace(std::string& text, const std::string& placeholder, const LocalizationValue& value) const;

    Table table_;
};

}  // namespace Quelix
