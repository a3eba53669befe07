/*
 * These tests exercise PXPropertyMapper::mapValuesFrom, which copies values from a source
 * dictionary or array onto a target object or dictionary. A mapping dictionary steers it: its
 * values are property names, key paths, boxing expressions (@URL, @Date, @Selector), descriptors,
 * or nested mappings. Each test builds a source, a mapping and a target, makes the call, and
 * checks the boolean result, what landed on the target, and what the mapper reported through its
 * log sink or error list. LogCapture swaps in a collecting sink per test and puts the process-wide
 * sink and ignored-value switch back when it goes out of scope. Type registrations go only to
 * PXTypedModel, so PXTestModel stays untyped for every other test.
 */
#include "PXPropertyMapper/PXPropertyMapper.h"

#include "platform/foundation/object.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using platform::Value;

namespace {

// A model object with typed properties and selectors the "Selector" boxing can send.
class PXTestModel : public platform::Object {
    PLATFORM_OBJECT(PXTestModel, platform::Object)
public:
    static std::shared_ptr<PXTestModel> create() { return platform::makeObject<PXTestModel>(); }
    // Registers three Value properties with getter and setter lambdas, plus two methods that
    // @Selector boxing can send. "doubled:" returns twice the first argument's integer value.
    // "labelled:forKey:" joins the second argument, "=", and the first. Sent with value "x" for
    // key "identifier", it gives "identifier=x", which SelectorBoxingSendsToTheTarget checks.
    static void declareClass(platform::ClassDeclaration<PXTestModel>& d)
    {
        d.property("identifier", [](const PXTestModel& m) { return m.identifier; }, [](PXTestModel& m, const Value& v) { m.identifier = v; });
        d.property("link", [](const PXTestModel& m) { return m.link; }, [](PXTestModel& m, const Value& v) { m.link = v; });
        d.property("count", [](const PXTestModel& m) { return m.count; }, [](PXTestModel& m, const Value& v) { m.count = v; });
        d.method("doubled:", [](PXTestModel&, const platform::Arguments& a) { return Value(a.at(0).integerValue() * 2); });
        d.method("labelled:forKey:", [](PXTestModel&, const platform::Arguments& a) {
            return Value(a.at(1).string() + "=" + a.at(0).string());
        });
    }
    // Plain Values, so any kind of value can be stored here unless a type is registered for the
    // class; tests read these fields directly after mapping.
    Value identifier;
    Value link;
    Value count;

protected:
    // Protected so instances come from create() through makeObject, while PXTypedModel can still
    // derive from it.
    PXTestModel() = default;
};

// The same properties with declared types (registered by the test that uses it), so that the
// other tests' models take anything whatever order the tests run in.
class PXTypedModel : public PXTestModel {
    PLATFORM_OBJECT(PXTypedModel, PXTestModel)
public:
    static std::shared_ptr<PXTypedModel> create() { return platform::makeObject<PXTypedModel>(); }

private:
    PXTypedModel() = default;
};

// Collects what the mapper logs for one test and restores the process-wide settings afterwards.
class LogCapture {
public:
    // setLogSink returns the sink it replaces; that sink is kept so the destructor can reinstall
    // it.
    LogCapture()
    {
        previous_ = PXPropertyMapper::setLogSink([this](const std::string& line) { lines.push_back(line); });
    }
    // Turning ignored-value logging back on matters because LogSwitchSilencesOnlyIgnoredValues
    // switches it off, which would otherwise hide the "Ignoring" lines later tests look for.
    ~LogCapture()
    {
        PXPropertyMapper::setLogSink(previous_);
        PXPropertyMapper::logIgnoredValues(true);
    }
    // Matches substrings, so a test can check one fragment of a longer log line such as the
    // condition text after its prefix.
    bool contains(const std::string& text) const
    {
        for (const auto& line : lines)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
    std::vector<std::string> lines;

private:
    PXPropertyMapper::LogSink previous_;
};

Value dictionary(std::initializer_list<std::pair<Value, Value>> entries)
{
    return Value::makeDictionary(entries);
}

// A fresh dictionary per call keeps one mapping's results from showing up in another's checks.
Value emptyTarget()
{
    return Value(platform::Dictionary::make());
}

// Follows dot-separated key paths; tests use isNil on its result to check that nothing was stored.
Value get(const Value& target, const char* keyPath)
{
    return platform::valueForKeyPath(target, keyPath);
}

} // namespace

// The URL-boxed value is expected to read back equal to the plain source text, while "id" is
// copied unchanged onto identifier.
TEST(PXPropertyMapper, MapsKeysAndBoxesURLsOntoAnObject)
{
    auto model = PXTestModel::create();
    const Value source = dictionary({{"id", "abc-1"}, {"url", "https://example.com/a?b=1"}});
    const Value mapping = dictionary({{"id", "identifier"}, {"url", "@URL(link)"}});

    EXPECT_TRUE(PXPropertyMapper::mapValuesFrom(source, Value(model), mapping));
    EXPECT_EQ(model->identifier, Value("abc-1"));
    EXPECT_EQ(model->link, Value("https://example.com/a?b=1"));
}

// Keys the server adds that the model has no property for, and key paths through values that are
// no container, are skipped (logged); the keys the model has are still set.
TEST(PXPropertyMapper, KeysWithoutAPropertyOnAnObjectAreIgnored)
{
    struct Case {
        const char* name;
        Value source;
        Value mapping;
        const char* logged;
    };
    // Every case also maps "id" to identifier, so that property must end up "abc" even though the
    // overall result is false.
    const std::vector<Case> cases = {
        {"unknown key", dictionary({{"id", "abc"}, {"unknown", 1}}), dictionary({{"id", "identifier"}}), "no property unknown"},
        {"dotted unknown key", dictionary({{"id", "abc"}, {"a.b", 1}}), dictionary({{"id", "identifier"}}), "no property a.b"},
        {"mapped to a missing property", dictionary({{"id", "abc"}, {"n", 2}}), dictionary({{"id", "identifier"}, {"n", "nothing"}}),
         "no property nothing"},
        {"path through text", dictionary({{"id", "abc"}, {"link", "x"}}), dictionary({{"id", "identifier"}, {"link", "identifier.deeper"}}),
         "no property identifier.deeper"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        auto model = PXTestModel::create();
        bool mapped = true;
        // mapped starts true, so if the call throws, the EXPECT_FALSE below fails as well.
        EXPECT_NO_THROW(mapped = PXPropertyMapper::mapValuesFrom(c.source, Value(model), c.mapping)) << c.name;
        EXPECT_FALSE(mapped) << c.name;
        EXPECT_EQ(model->identifier, Value("abc")) << c.name;
        EXPECT_TRUE(log.contains(c.logged)) << c.name;
    }
}

// On a dictionary target a server key with dots that the mapping does not name is kept under its
// own name, not followed as a key path into what the target already holds (a list, a preset).
TEST(PXPropertyMapper, DottedServerKeysAreNoKeyPaths)
{
    // The mapping names only "other", which the source lacks, so every source key is unmapped and
    // must be stored under its literal name.
    LogCapture log;
    auto preset = platform::Dictionary::make();
    const Value target = dictionary({{"parentChannel", Value(preset)}});
    const Value source = dictionary({{"tags", Value::makeArray({"a"})}, {"tags.7", "x"}, {"tags.0", "y"}, {"parentChannel.id", "z"}});
    bool mapped = false;
    EXPECT_NO_THROW(mapped = PXPropertyMapper::mapValuesFrom(source, target, dictionary({{"other", "other"}})));
    EXPECT_TRUE(mapped);
    EXPECT_EQ(target.dictionary()->get("tags"), Value::makeArray({"a"}));
    EXPECT_EQ(target.dictionary()->get("tags.7"), Value("x"));
    EXPECT_EQ(target.dictionary()->get("tags.0"), Value("y"));
    EXPECT_EQ(target.dictionary()->get("parentChannel.id"), Value("z"));
    // The preset under parentChannel stays empty because "parentChannel.id" was stored as a flat
    // key rather than followed into it.
    EXPECT_EQ(preset->count(), 0u);
    // A mapping's own key path still reaches into the target.
    EXPECT_TRUE(PXPropertyMapper::mapValuesFrom(dictionary({{"id", "c1"}}), target, dictionary({{"id", "parentChannel.channelID"}})));
    // Here the mapping value "parentChannel.channelID" is a key path, so it writes channelID into
    // the preset dictionary itself.
    EXPECT_EQ(preset->get("channelID"), Value("c1"));
    // And one that runs past the end of a list is skipped, not thrown.
    EXPECT_NO_THROW(mapped = PXPropertyMapper::mapValuesFrom(dictionary({{"n", "v"}}), target, dictionary({{"n", "tags.5"}})));
    // "tags" holds a one-element list, so index 5 is past its end; the value is skipped and the
    // result is false.
    EXPECT_FALSE(mapped);
}

TEST(PXPropertyMapper, FailedBoxingSkipsOnlyItsValue)
{
    // Each case: the value under "when", and whether the whole mapping succeeds.
    struct Case {
        const char* name;
        Value when;
        const char* mapping;
        bool expectSet;
    };
    const std::vector<Case> cases = {
        {"date in the service layout", "2015-03-01T10:20:30Z", "@Date(createdAt)", true},
        {"date in another layout", "2015-03-01 10:20:30", "@Date(createdAt)", false},
        {"date that is not text", Value(12), "@Date(createdAt)", false},
        {"null link", Value::null(), "@URL(link)", false},
        {"link that is no URL", "http://exa mple.com/%zz", "@URL(link)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // The target starts with link "kept", so a failed @URL boxing must leave that earlier
        // value untouched.
        Value target = dictionary({{"link", "kept"}});
        const Value source = dictionary({{"when", c.when}, {"title", "T"}});
        // "title" is mapped to "name" next to the case under test, showing that one failed boxing
        // does not stop the other key.
        const bool ok = PXPropertyMapper::mapValuesFrom(source, target, dictionary({{"when", c.mapping}, {"title", "name"}}));
        EXPECT_EQ(ok, c.expectSet);
        EXPECT_EQ(get(target, "name"), Value("T")); // the other key is mapped either way
        if (std::string(c.mapping) == "@URL(link)") {
            EXPECT_EQ(get(target, "link"), Value("kept"));
        } else if (c.expectSet) {
            EXPECT_EQ(get(target, "createdAt"), Value(platform::Date{1425205230}));
        } else {
            EXPECT_TRUE(get(target, "createdAt").isNil());
        }
    }
}

TEST(PXPropertyMapper, RequiredKeyMissingStopsTheWholeMapping)
{
    LogCapture log;
    Value target = emptyTarget();
    // A descriptor marked isRequired for "title"; the source below lacks that key.
    const Value mapping = dictionary({{"title", Value(PXPropertyDescriptor::descriptorWithPropertyName("title", "")->isRequired())},
                                      {"id", "identifier"}});
    std::vector<platform::ErrorRef> errors;

    EXPECT_FALSE(PXPropertyMapper::mapValuesFrom(dictionary({{"id", "x"}}), target, mapping, &errors));
    // A missing required key fails the whole call before anything is written, so even "id", which
    // is present, never reaches identifier.
    EXPECT_EQ(target.dictionary()->count(), 0u);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]->localizedDescription(), "title: validation failed on isRequired");
    EXPECT_EQ(errors[0]->domain(), std::string(kPXPropertyMapperErrorDomain));
    EXPECT_EQ(errors[0]->code(), 0x2A455F8);
    EXPECT_TRUE(log.contains("PXPropertyMapper Error: "));
    EXPECT_TRUE(log.contains("title: validation failed on isRequired"));

    // A null counts as missing; a present value maps through the descriptor.
    EXPECT_FALSE(PXPropertyMapper::mapValuesFrom(dictionary({{"title", Value::null()}}), target, mapping));
    // With title present, the descriptor maps it onto "title" and the rest of the mapping
    // proceeds.
    EXPECT_TRUE(PXPropertyMapper::mapValuesFrom(dictionary({{"title", "Hi"}, {"id", "x"}}), target, mapping));
    EXPECT_EQ(get(target, "title"), Value("Hi"));
    EXPECT_EQ(get(target, "identifier"), Value("x"));
}

TEST(PXPropertyMapper, UnmappedKeysKeepTheirNamesAndNestedMappingsShareTheTarget)
{
    Value target = emptyTarget();
    const Value source = dictionary({{"extra", 7}, {"owner", dictionary({{"name", "Ann"}, {"age", 40}})}});
    // The nested mapping under "owner" maps owner's own keys onto the same flat target rather than
    // onto a sub-dictionary.
    const Value mapping = dictionary({{"owner", dictionary({{"name", "ownerName"}})}});

    EXPECT_TRUE(PXPropertyMapper::mapValuesFrom(source, target, mapping));
    EXPECT_EQ(get(target, "extra"), Value(7));
    EXPECT_EQ(get(target, "ownerName"), Value("Ann"));
    EXPECT_EQ(get(target, "age"), Value(40)); // unmapped nested keys land on the same target
    EXPECT_TRUE(get(target, "owner").isNil());
}

TEST(PXPropertyMapper, NestedMappingOverAbsentOrScalarValue)
{
    LogCapture log;
    Value target = emptyTarget();
    const Value mapping = dictionary({{"owner", dictionary({{"name", "ownerName"}})}});

    // A null under a nested mapping is ignored and logged, and the call still succeeds.
    EXPECT_TRUE(PXPropertyMapper::mapValuesFrom(dictionary({{"owner", Value::null()}}), target, mapping));
    EXPECT_TRUE(log.contains("PXPropertyMapper: Ignoring property owner as it's not in mapping dictionary"));

    // A plain string where the nested mapping expects a container fails with the logged condition.
    EXPECT_FALSE(PXPropertyMapper::mapValuesFrom(dictionary({{"owner", "Ann"}}), target, mapping));
    EXPECT_TRUE(log.contains("Invalid condition not satisfying: value == nil"));
}

// A nested mapping by name that meets a list (PHP sends "[]" for an empty object) skips only that
// key: the item's other keys are mapped, nothing lands under the list's key, and a required key
// inside the nested mapping counts as missing.
TEST(PXPropertyMapper, NestedMappingByNameMeetingAList)
{
    const Value required = Value(PXPropertyDescriptor::descriptorWithPropertyName("ownerID", "")->isRequired());
    struct Case {
        const char* name;
        Value mapping;
        Value owner;
        bool mapped;        // overall result
        bool titleSet;      // the sibling key reached the target
        const char* ownerName;
    };
    const Value byName = dictionary({{"title", "title"}, {"owner", dictionary({{"name", "ownerName"}})}});
    const Value byNameRequired = dictionary({{"title", "title"}, {"owner", dictionary({{"id", required}, {"name", "ownerName"}})}});
    // Number keys in the nested mapping select list elements, so this mapping can read the list
    // that the by-name mappings reject.
    const Value byIndex = dictionary({{"title", "title"}, {"owner", dictionary({{0, "ownerName"}})}});
    const std::vector<Case> cases = {
        {"empty list", byName, Value::makeArray({}), false, true, nullptr},
        {"list of objects", byName, Value::makeArray({dictionary({{"name", "Ann"}})}), false, true, nullptr},
        {"object still maps", byName, dictionary({{"name", "Ann"}}), true, true, "Ann"},
        {"required inside, list", byNameRequired, Value::makeArray({}), false, false, nullptr},
        {"required inside, object", byNameRequired, dictionary({{"id", 1}, {"name", "Ann"}}), true, true, "Ann"},
        {"index mapping reads lists", byIndex, Value::makeArray({"Ann"}), true, true, "Ann"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        Value target = emptyTarget();
        std::vector<platform::ErrorRef> errors;
        const bool mapped = PXPropertyMapper::mapValuesFrom(dictionary({{"title", "Hi"}, {"owner", c.owner}}), target, c.mapping, &errors);
        EXPECT_EQ(mapped, c.mapped) << c.name;
        EXPECT_EQ(get(target, "title") == Value("Hi"), c.titleSet) << c.name;
        EXPECT_EQ(get(target, "ownerName"), c.ownerName ? Value(c.ownerName) : Value()) << c.name;
        // In no case is anything stored under "owner" itself.
        EXPECT_TRUE(target.dictionary()->get("owner").isNil()) << c.name;
        // Only the required key inside the skipped list produces an error entry; the other false
        // results come with an empty error list.
        if (std::string(c.name) == "required inside, list") {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0]->localizedDescription(), "ownerID: validation failed on isRequired");
        } else {
            EXPECT_TRUE(errors.empty()) << c.name;
        }
    }
}

TEST(PXPropertyMapper, ArraysMapByIndex)
{
    LogCapture log;
    Value target = emptyTarget();
    const Value source = Value::makeArray({"a", "b", "c"});
    // For an array source, number keys pick elements. Index 1 is unmapped, so it is stored as
    // "Index 1". Index 5 lies past the three elements, so it is only logged, and the result stays
    // true.
    const Value mapping = dictionary({{0, "first"}, {2, "third"}, {5, "sixth"}});

    EXPECT_TRUE(PXPropertyMapper::mapValuesFrom(source, target, mapping));
    EXPECT_EQ(get(target, "first"), Value("a"));
    EXPECT_EQ(get(target, "third"), Value("c"));
    EXPECT_EQ(target.dictionary()->get("Index 1"), Value("b"));
    EXPECT_TRUE(get(target, "sixth").isNil());
    EXPECT_TRUE(log.contains("PXPropertyMapper: Ignoring value at index 5 as it's not mapped"));
}

TEST(PXPropertyMapper, ArrayMappingNeedsNumberKeys)
{
    LogCapture log;
    std::vector<platform::ErrorRef> errors;
    // An array source needs number keys in its mapping; the string key "zero" produces exactly one
    // error and a false result.
    EXPECT_FALSE(PXPropertyMapper::mapValuesFrom(Value::makeArray({"a"}), emptyTarget(), dictionary({{"zero", "first"}}), &errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]->localizedDescription(), "Expected key to be number, but got zero");
}

TEST(PXPropertyMapper, RequiredElementOfAnArray)
{
    const Value mapping = dictionary({{1, Value(PXPropertyDescriptor::descriptorWithPropertyName("second", "")->isRequired())}});
    LogCapture log;
    // A null at index 1 counts as missing, so the required element fails the call.
    EXPECT_FALSE(PXPropertyMapper::mapValuesFrom(Value::makeArray({"a", Value::null()}), emptyTarget(), mapping));
    Value target = emptyTarget();
    EXPECT_TRUE(PXPropertyMapper::mapValuesFrom(Value::makeArray({"a", "b"}), target, mapping));
    EXPECT_EQ(get(target, "second"), Value("b"));
}

TEST(PXPropertyMapper, MalformedMappingsFailTheirValueOnly)
{
    struct Case {
        const char* mapping;
        const char* condition;
    };
    const std::vector<Case> cases = {
        {"@Foo(bar)", "[self respondsToSelector:mappingSelector]"},
        {"@Foo(p, bar)", "[self respondsToSelector:mappingSelector]"},
        {"@URL(a)(b)", "components.count == 4"},
        {"@URL", "components.count == 4"},
        {"@Selector(bar)", "[self respondsToSelector:mappingSelector]"},
        {"@Selector(doubled:, extra, bar)", "params.count == 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mapping);
        LogCapture log;
        Value target = emptyTarget();
        // Each malformed mapping fails only "v"; the unmapped "w" is still stored under its own
        // name, so the target ends with exactly one entry.
        EXPECT_FALSE(PXPropertyMapper::mapValuesFrom(dictionary({{"v", 1}, {"w", 2}}), target, dictionary({{"v", c.mapping}})));
        EXPECT_TRUE(log.contains(std::string("Invalid condition not satisfying: ") + c.condition)) << ::testing::PrintToString(log.lines);
        EXPECT_EQ(get(target, "w"), Value(2));
        EXPECT_EQ(target.dictionary()->count(), 1u);
    }
    LogCapture log;
    // A number as the mapping value is neither a name, a nested mapping nor a descriptor, and it
    // is refused with the logged condition.
    EXPECT_FALSE(PXPropertyMapper::mapValuesFrom(dictionary({{"v", 1}}), emptyTarget(), dictionary({{"v", Value(3)}})));
    EXPECT_TRUE(log.contains("Invalid condition not satisfying: [mapping isKindOfClass:NSString.class]"));
    // A source that is no container, and a mapping that is no dictionary, both fail outright.
    EXPECT_FALSE(PXPropertyMapper::mapValuesFrom(Value("text"), emptyTarget(), dictionary({})));
    EXPECT_FALSE(PXPropertyMapper::mapValuesFrom(dictionary({}), emptyTarget(), Value("not a mapping")));
}

TEST(PXPropertyMapper, CombinedMappingAppliesEveryPart)
{
    LogCapture log;
    Value target = emptyTarget();
    // The parts are separated by "&" with surrounding spaces and newlines trimmed: "stamp"
    // receives the raw text, "when" the parsed date, and @URL is tried on the same text.
    const Value mapping = dictionary({{"at", " stamp &\n@Date(when) & @URL(link) "}});

    // The URL part fails, the other two still land.
    EXPECT_FALSE(PXPropertyMapper::mapValuesFrom(dictionary({{"at", "2015-03-01T10:20:30Z"}}), target, mapping));
    EXPECT_EQ(get(target, "stamp"), Value("2015-03-01T10:20:30Z"));
    EXPECT_EQ(get(target, "when"), Value(platform::Date{1425205230}));
}

TEST(PXPropertyMapper, SelectorBoxingSendsToTheTarget)
{
    auto model = PXTestModel::create();
    // @Selector sends the named method to the target with the source value, and stores the return
    // value under the property that follows: 21 doubled gives 42 in count.
    const Value mapping = dictionary({{"n", "@Selector(doubled:, count)"}, {"id", "@Selector(labelled:forKey:, identifier)"}});
    EXPECT_TRUE(PXPropertyMapper::mapValuesFrom(dictionary({{"n", 21}, {"id", "x"}}), Value(model), mapping));
    EXPECT_EQ(model->count, Value(42));
    EXPECT_EQ(model->identifier, Value("identifier=x"));

    LogCapture log;
    // The model has no "tripled:", so the send is refused and count keeps 42 from the previous
    // mapping.
    EXPECT_FALSE(PXPropertyMapper::mapValuesFrom(dictionary({{"n", 1}}), Value(model), dictionary({{"n", "@Selector(tripled:, count)"}})));
    EXPECT_TRUE(log.contains("Invalid condition not satisfying: [target respondsToSelector:selector]"));
    EXPECT_EQ(model->count, Value(42));
}

TEST(PXPropertyMapper, SelectorBoxingOnDictionaryTargets)
{
    // Gives dictionary targets a method that @Selector can send; self is the target dictionary,
    // and the suffix counts its entries at call time.
    PXPropertyMapper::registerDictionaryMethod("pxTestUpper:", [](const Value& self, const platform::Arguments& a) {
        std::string text = a.at(0).string();
        for (auto& ch : text)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return Value(text + "/" + std::to_string(self.dictionary()->count()));
    });
    Value target = dictionary({{"preset", 1}});
    const auto descriptor = PXPropertyDescriptor::descriptorWithPropertyNameSelector("loud", "pxTestUpper:");
    EXPECT_TRUE(PXPropertyMapper::mapValuesFrom(dictionary({{"word", "hey"}}), target, dictionary({{"word", Value(descriptor)}})));
    // Only "preset" is in the target when the method runs, so the count is 1 and "loud" is written
    // after the call returns.
    EXPECT_EQ(get(target, "loud"), Value("HEY/1"));
}

TEST(PXPropertyMapper, DeclaredPropertyTypesRefuseOtherValues)
{
    // identifier must be a String; link must hold an object of class PXTestModel; count gets no
    // declared type.
    PXPropertyMapper::registerPropertyType(PXTypedModel::staticClass(), "identifier", PXPropertyType::ofKind(Value::Kind::String, "String"));
    PXPropertyMapper::registerPropertyType(PXTypedModel::staticClass(), "link",
                                           PXPropertyType::ofClass(PXTestModel::staticClass()));
    auto model = PXTypedModel::create();
    auto other = PXTestModel::create();
    LogCapture log;

    // The number 5 is refused for the String identifier and logged, 3 lands in the untyped count,
    // and other is accepted as a PXTestModel for link; the one refusal makes the result false.
    EXPECT_FALSE(PXPropertyMapper::mapValuesFrom(dictionary({{"id", 5}, {"n", 3}, {"l", Value(other)}}), Value(model),
                                                 dictionary({{"id", "identifier"}, {"n", "count"}, {"l", "link"}})));
    EXPECT_TRUE(model->identifier.isNil());
    EXPECT_EQ(model->count, Value(3)); // undeclared types take anything
    EXPECT_EQ(model->link, Value(other));
    EXPECT_TRUE(log.contains("PXPropertyMapper: Ignoring mapping from id to identifier because type Number does NOT match String"));
    EXPECT_TRUE(log.contains("Invalid condition not satisfying: isSameTypeObject"));

    EXPECT_TRUE(PXPropertyMapper::mapValuesFrom(dictionary({{"id", "five"}}), Value(model), dictionary({{"id", "identifier"}})));
    EXPECT_EQ(model->identifier, Value("five"));
    // Text is not a PXTestModel object, so link refuses it.
    EXPECT_FALSE(PXPropertyMapper::mapValuesFrom(dictionary({{"l", "text"}}), Value(model), dictionary({{"l", "link"}})));
}

TEST(PXPropertyMapper, LogSwitchSilencesOnlyIgnoredValues)
{
    LogCapture log;
    PXPropertyMapper::logIgnoredValues(false);
    // Index 4 lies past the one-element array, which would log an "Ignoring" line; "@Foo(y)" fails
    // as an error, which is still logged with the switch off.
    PXPropertyMapper::mapValuesFrom(Value::makeArray({"a"}), emptyTarget(), dictionary({{4, "x"}, {0, "@Foo(y)"}}));
    EXPECT_FALSE(log.contains("Ignoring"));
    EXPECT_TRUE(log.contains("PXPropertyMapper Error: "));
}

TEST(PXPropertyMapper, ValueAtKeyPathLandsInNestedDictionaries)
{
    Value target = dictionary({{"parent", Value(platform::Dictionary::make())}});
    // The key path "parent.id" writes into the dictionary already held under "parent".
    EXPECT_TRUE(PXPropertyMapper::mapValuesFrom(dictionary({{"pid", 9}}), target, dictionary({{"pid", "parent.id"}})));
    EXPECT_EQ(get(target, "parent.id"), Value(9));
}
