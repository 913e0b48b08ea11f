// The launcher configuration file: sections of properties, each property a
// list of values in file order.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace quavora {

class CfgFile {
public:
    // A typed name: section names and property names are different key kinds.
    template <class Tag>
    class Id {
    public:
        explicit Id(const char* name) : name_(name) {}
        const char* name() const { return name_; }
        bool operator<(const Id& other) const { return std::string_view(name_) < std::string_view(other.name_); }
        bool operator==(const Id& other) const { return std::string_view(name_) == std::string_view(other.name_); }

    private:
        const char* name_;
    };

    struct SectionNameTag {};
    struct PropertyNameTag {};
    using SectionName = Id<SectionNameTag>;
    using PropertyName = Id<PropertyNameTag>;
    using Properties = std::map<PropertyName, std::vector<std::string>>;
    using Macros = std::map<std::string, std::string>;

    // Parses the file at `path`; raises the launcher error on failure.
    static CfgFile load(const std::string& path);

    // A copy with every value expanded (see the .cpp for the rules and bound).
    CfgFile expandMacros(const Macros& macros) const;

    // The section's properties, or an empty map when the section is absent.
    const Properties& getProperties(const SectionName& section) const;

    void setPropertyValue(const SectionName& section, const PropertyName& property,
                          const std::vector<std::string>& values);

    // The last value of a property entry, and all values joined with ":".
    static std::string asString(const Properties::value_type& property);
    static std::string asPathList(const Properties::value_type& property);

private:
    std::map<SectionName, Properties> data_;
};

namespace SectionName {
extern const CfgFile::SectionName Application;
extern const CfgFile::SectionName JavaOptions;
extern const CfgFile::SectionName AppCDSJavaOptions;
extern const CfgFile::SectionName AppCDSGenerateCacheJavaOptions;
extern const CfgFile::SectionName ArgOptions;
}  // namespace SectionName

namespace PropertyName {
extern const CfgFile::PropertyName version;
extern const CfgFile::PropertyName mainjar;
extern const CfgFile::PropertyName mainmodule;
extern const CfgFile::PropertyName mainclass;
extern const CfgFile::PropertyName classpath;
extern const CfgFile::PropertyName modulepath;
extern const CfgFile::PropertyName runtime;
extern const CfgFile::PropertyName splash;
extern const CfgFile::PropertyName memory;
extern const CfgFile::PropertyName arguments;
extern const CfgFile::PropertyName javaOptions;
}  // namespace PropertyName

}  // namespace quavora
