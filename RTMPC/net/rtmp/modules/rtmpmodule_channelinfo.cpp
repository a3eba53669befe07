/*
 * Keeps the channel state that the service pushes in "moduleInit" and "moduleInfo" messages and
 * passes it to the owner through optional callbacks. The handler takes the first object argument
 * and runs it through one key parser after another: viewer counts, age lock, stream state, logos,
 * then "meta". Each parser updates the module's fields and fires its own callback. Each parser
 * also reports whether stored state changed, and on_changed runs once after all of them when any
 * did. Texts and arrays are heap copies owned by the module; they are replaced on update and
 * released by rtmpmodule_channelinfo_free, while the two command functions invoke calls on the
 * server.
 */
#include "RTMPC/net/rtmp/modules/rtmpmodule_channelinfo.h"

#include "RTMPC/core/rtmpc.h"
#include "RTMPC/core/util.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Valid because head is the first member of RTMPModuleChannelInfo, so the module pointer the
// handlers receive is the channel-info struct.
RTMPModuleChannelInfo* channelinfo_of(RTMPModule* m) { return reinterpret_cast<RTMPModuleChannelInfo*>(m); }

const char* text_of(AMFValue* v)
{
    // Both short and long AMF strings count as text. Any other type, or a null value, gives null,
    // so callers can test the result alone.
    return v && (v->type == AMF_STRING || v->type == AMF_LONG_STRING) ? v->payload.string : nullptr;
}

// The text under key when it is a string (numbers are not taken for texts here).
const char* find_text(AMFChain* chain, const char* key)
{
    AMFValue* v = nullptr;
    return amf_chain_find_value(chain, key, &v) ? text_of(v) : nullptr;
}

bool find_number(AMFChain* chain, const char* key, double* out)
{
    AMFValue* v = nullptr;
    // Only an AMF number is accepted; on false *out is left untouched, so callers keep their own
    // defaults.
    if (!amf_chain_find_value(chain, key, &v) || !v || v->type != AMF_NUMBER)
        return false;
    *out = v->payload.number;
    return true;
}

bool find_bool(AMFChain* chain, const char* key, uint8_t* out)
{
    AMFValue* v = nullptr;
    // The boolean is mapped to 1 or 0; on false *out is untouched, which lets meta_key reuse one
    // flag variable for several keys.
    if (!amf_chain_find_value(chain, key, &v) || !v || v->type != AMF_BOOLEAN)
        return false;
    *out = v->payload.boolean ? 1 : 0;
    return true;
}

// Whole-number conversions that stay defined for any value the service sends.
uint64_t to_u64(double d)
{
    // NaN and anything at or below zero give 0. The ceiling test runs before the cast, so the cast
    // never sees an out-of-range value: -3 gives 0, 2.9 gives 2 and 1e30 gives UINT64_MAX.
    if (std::isnan(d) || d <= 0)
        return 0;
    return d >= 18446744073709551615.0 ? UINT64_MAX : uint64_t(d);
}
int32_t to_i32(double d)
{
    if (std::isnan(d))
        return 0;
    // Clamped at both ends: -1e10 gives INT32_MIN, 3e9 gives INT32_MAX, and -2.7 truncates toward
    // zero to -2.
    if (d <= -2147483648.0)
        return INT32_MIN;
    return d >= 2147483647.0 ? INT32_MAX : int32_t(d);
}
uint32_t to_u32(double d)
{
    if (std::isnan(d) || d <= 0)
        return 0;
    return d >= 4294967295.0 ? UINT32_MAX : uint32_t(d);
}

// Replaces a stored text when the new one differs; true when it changed.
bool replace_text(char** field, const char* value)
{
    // Two nulls or two equal texts count as no change, and the field keeps its allocation.
    // Otherwise the old text is freed and a copy, or null, is stored.
    if ((!*field && !value) || (*field && value && strcmp(*field, value) == 0))
        return false;
    free(*field);
    *field = value ? util_strdup(value) : nullptr;
    return true;
}

void free_logos(RTMPModuleChannelInfo* m)
{
    // Each logo's two texts are freed before the array itself. Pointer and count are then reset,
    // so the module can be refilled or freed again.
    for (uint32_t i = 0; i < m->logo_count; ++i) {
        free(m->logos[i].url);
        free(m->logos[i].clickUrl);
    }
    free(m->logos);
    m->logos = nullptr;
    m->logo_count = 0;
}

void free_keywords(RTMPModuleChannelInfo* m)
{
    for (uint32_t i = 0; i < m->keyword_count; ++i)
        free(m->keywords[i]);
    free(m->keywords);
    m->keywords = nullptr;
    m->keyword_count = 0;
}

// "viewers" and "allViewers": false makes the count unknown, a count of 0 or more is taken; the
// owner hears the state whenever the key is present.
bool viewers_key(RTMPModuleChannelInfo* m, AMFChain* data, const char* key, int32_t* known, uint64_t* count,
                 void (*callback)(RTMPModuleChannelInfo*, int32_t, uint64_t))
{
    AMFValue* v = nullptr;
    if (!amf_chain_find_value(data, key, &v) || !v)
        return false;
    bool changed = false;
    // false clears known but leaves the old count in place, while a number of 0 or more sets both.
    // Example: with known 1 and count 5, a 5 is no change, a 7 is a change, and false is a change
    // that keeps count at 5. Other types, such as true or a negative number, change nothing.
    if (v->type == AMF_BOOLEAN && !v->payload.boolean) {
        changed = *known != 0;
        *known = 0;
    } else if (v->type == AMF_NUMBER && v->payload.number >= 0) {
        uint64_t n = to_u64(v->payload.number);
        changed = !*known || *count != n;
        *known = 1;
        *count = n;
    }
    // The callback runs whenever the key is present, even when nothing changed or the value was
    // not understood.
    if (callback)
        callback(m, *known, *count);
    return changed;
}

void age_lock_key(RTMPModuleChannelInfo* m, AMFChain* data)
{
    AMFValue* v = nullptr;
    // Without an on_age_lock callback the key is ignored, because the module stores no age lock of
    // its own.
    if (!amf_chain_find_value(data, "ageLock", &v) || !v || !m->on_age_lock)
        return;
    // A whole number of 0 or more is a minimum age: 18 passes, while 18.5 and -1 fall through and,
    // not being objects, are dropped.
    if (v->type == AMF_NUMBER && v->payload.number >= 0 && v->payload.number == std::floor(v->payload.number)) {
        m->on_age_lock(m, to_u32(v->payload.number), nullptr);
        return;
    }
    if (v->type != AMF_OBJECT && v->type != AMF_ECMA_ARRAY)
        return;
    AMFChain* lock = v->payload.chain;
    double age;
    // In an object, a maximum birth date wins over a minimum age and is sent with UINT32_MAX as
    // the age. An object with neither key sends nothing.
    if (const char* date = find_text(lock, "maximumBirthDate"))
        m->on_age_lock(m, UINT32_MAX, date);
    else if (find_number(lock, "minimumAge", &age))
        m->on_age_lock(m, to_u32(age), nullptr);
}

bool set_online(RTMPModuleChannelInfo* m, int32_t online)
{
    // The field and the callback change only on a real transition. Since online starts at -1, the
    // first state reported always counts.
    if (m->online == online)
        return false;
    m->online = online;
    if (m->on_online)
        m->on_online(m, online);
    return true;
}

// The first usable address of a stream list: the "uhls" entry's url, or the mp4 stream of the
// "halvane" entry.
const char* stream_address(AMFChain* list)
{
    // Entries are scanned in order, and the first one named "uhls" or "halvane" decides the result
    // even when it holds no usable address; entries with other names are skipped.
    for (AMFChain* e = list; e; e = e->next) {
        AMFChain* entry = nullptr;
        if (!e->value || (e->value->type != AMF_OBJECT && e->value->type != AMF_ECMA_ARRAY))
            continue;
        entry = e->value->payload.chain;
        const char* name = find_text(entry, "name");
        if (!name)
            continue;
        if (strcmp(name, "uhls") == 0)
            return find_text(entry, "url");
        if (strcmp(name, "halvane") == 0) {
            AMFChain* streams = nullptr;
            if (!amf_chain_find_strict_array(entry, "streams", &streams))
                return nullptr;
            for (AMFChain* s = streams; s; s = s->next) {
                if (!s->value || (s->value->type != AMF_OBJECT && s->value->type != AMF_ECMA_ARRAY))
                    continue;
                const char* mime = find_text(s->value->payload.chain, "mimetype");
                if (mime && strcmp(mime, "video/mp4") == 0)
                    return find_text(s->value->payload.chain, "streamName");
            }
            // A "halvane" entry without a video/mp4 stream ends the search with null rather than
            // going on to later entries.
            return nullptr;
        }
    }
    return nullptr;
}

bool stream_key(RTMPModuleChannelInfo* m, AMFChain* data)
{
    AMFValue* v = nullptr;
    if (!amf_chain_find_value(data, "stream", &v) || !v)
        return false;
    // A string is a state word: "offline" gives 0 and any other text gives 1.
    if (const char* state = text_of(v))
        return set_online(m, strcmp(state, "offline") != 0 ? 1 : 0);
    // Values that are neither strings nor stream lists leave the online state alone.
    if (v->type != AMF_STRICT_ARRAY)
        return false;
    const char* address = stream_address(v->payload.chain);
    // A stream list means online. The address callback fires even when no address was found, and
    // then it receives null.
    bool changed = set_online(m, 1);
    if (m->on_stream_address)
        m->on_stream_address(m, address);
    return changed;
}

bool logo_key(RTMPModuleChannelInfo* m, AMFChain* data)
{
    AMFValue* v = nullptr;
    if (!amf_chain_find_value(data, "logo", &v) || !v)
        return false;
    // false clears all logos and still tells the owner, passing null and 0.
    if (v->type == AMF_BOOLEAN && !v->payload.boolean) {
        bool changed = m->logo_count != 0;
        free_logos(m);
        if (m->on_logos)
            m->on_logos(m, nullptr, 0);
        return changed;
    }
    if (v->type != AMF_STRICT_ARRAY)
        return false;
    free_logos(m);
    // The array is sized to the list length up front and every entry takes a slot. An entry that
    // is not an object therefore stays as a zeroed logo with null texts.
    int n = amf_chain_length(v->payload.chain);
    if (n > 0)
        m->logos = static_cast<RTMPModuleChannelInfoLogoInfo*>(calloc(size_t(n), sizeof(RTMPModuleChannelInfoLogoInfo)));
    // An empty list or a failed allocation leaves logos null and logo_count 0, and on_logos
    // receives exactly that.
    if (m->logos) {
        for (AMFChain* e = v->payload.chain; e; e = e->next) {
            RTMPModuleChannelInfoLogoInfo& logo = m->logos[m->logo_count++];
            if (!e->value || (e->value->type != AMF_OBJECT && e->value->type != AMF_ECMA_ARRAY))
                continue;
            AMFChain* entry = e->value->payload.chain;
            double number;
            if (find_number(entry, "align", &number))
                logo.align = to_i32(number);
            if (find_number(entry, "margin", &number))
                logo.margin = to_i32(number);
            find_bool(entry, "mobile", &logo.mobile);
            if (const char* url = find_text(entry, "url"))
                logo.url = util_strdup(url);
            // The lowercase "clickurl" is preferred; "clickUrl" is read only when it is absent.
            const char* click = find_text(entry, "clickurl");
            if (!click)
                click = find_text(entry, "clickUrl");
            if (click)
                logo.clickUrl = util_strdup(click);
        }
    }
    if (m->on_logos)
        m->on_logos(m, m->logos, m->logo_count);
    // Any logo list counts as a change, even one equal to the stored list.
    return true;
}

// "meta": gives whether anything changed.
bool meta_key(RTMPModuleChannelInfo* m, AMFChain* meta)
{
    // Highlight, tagline and title feed changed. The remaining fields feed metaChanged, which also
    // decides whether on_meta runs.
    bool changed = false;
    bool metaChanged = false;

    AMFChain* highlight = nullptr;
    if (amf_chain_find_strict_array(meta, "highlight", &highlight)) {
        double first = 0, second = 0;
        // The first value defaults to 0, and the second stays 0 when the list has a single entry;
        // the callback fires whenever the list is present.
        amf_chain_get_number(highlight, 1, &first);
        if (amf_chain_length(highlight) >= 2)
            amf_chain_get_number(highlight, 2, &second);
        changed |= m->highlight[0] != first || m->highlight[1] != second;
        m->highlight[0] = first;
        m->highlight[1] = second;
        if (m->on_highlight)
            m->on_highlight(m, first, second);
    }
    if (const char* tagline = find_text(meta, "tagline")) {
        changed |= replace_text(&m->tagline, tagline);
        if (m->on_tagline)
            m->on_tagline(m, m->tagline);
    }
    if (const char* title = find_text(meta, "title")) {
        changed |= replace_text(&m->title, title);
        if (m->on_title)
            m->on_title(m, m->title);
    }
    double number;
    if (find_number(meta, "videoLength", &number)) {
        uint64_t length = to_u64(number);
        metaChanged |= m->video_length != length;
        m->video_length = length;
    }
    struct {
        const char* key;
        char** field;
    } texts[] = {{"url", &m->url},
                 {"mainCategoryId", &m->main_category_id},
                 {"mainCategoryName", &m->main_category_name},
                 {"subCategoryId", &m->sub_category_id},
                 {"subCategoryName", &m->sub_category_name}};
    // The table lets the five plain text fields share one update path. Absent keys keep their
    // stored text.
    for (auto& t : texts)
        if (const char* value = find_text(meta, t.key))
            metaChanged |= replace_text(t.field, value);
    AMFChain* category = nullptr;
    // This block runs after the text table, so a "category" list overrides "mainCategoryName" and
    // "subCategoryName" from the same message.
    if (amf_chain_find_strict_array(meta, "category", &category)) {
        AMFChain* main = amf_chain_at(category, 1);
        AMFChain* sub = amf_chain_length(category) >= 2 ? amf_chain_at(category, 2) : nullptr;
        if (main && text_of(main->value))
            metaChanged |= replace_text(&m->main_category_name, text_of(main->value));
        if (sub && text_of(sub->value))
            metaChanged |= replace_text(&m->sub_category_name, text_of(sub->value));
    }
    uint8_t flag;
    if (find_bool(meta, "adFree", &flag)) {
        metaChanged |= m->adFree != flag;
        m->adFree = flag;
    }
    if (find_bool(meta, "contentPartner", &flag)) {
        metaChanged |= m->contentPartner != flag;
        m->contentPartner = flag;
    }
    AMFChain* broadcaster = nullptr;
    // featured is read only from a nested "broadcaster" object.
    if (amf_chain_find_object_or_ecma(meta, "broadcaster", &broadcaster) && find_bool(broadcaster, "featured", &flag)) {
        metaChanged |= m->featured != flag;
        m->featured = flag;
    }
    AMFChain* keywords = nullptr;
    if (amf_chain_find_strict_array(meta, "keywords", &keywords)) {
        free_keywords(m);
        int n = amf_chain_length(keywords);
        if (n > 0)
            m->keywords = static_cast<char**>(calloc(size_t(n), sizeof(char*)));
        // Non-string keywords are skipped, so keyword_count can end below the list length. A
        // present list always counts as changed, and an empty list leaves keywords null.
        for (AMFChain* k = keywords; k && m->keywords; k = k->next)
            if (const char* word = text_of(k->value))
                m->keywords[m->keyword_count++] = util_strdup(word);
        metaChanged = true;
    }
    const char* date = find_text(meta, "date");
    double wentOnline = 0;
    bool hasOnline = find_number(meta, "wentOnlineInUnixTs", &wentOnline);
    // A date or an online time alone also triggers on_meta, because neither is stored on the
    // module. The struct points at module-owned texts and at the date inside the message.
    if ((metaChanged || date || hasOnline) && m->on_meta) {
        // wentOnline stays 0 when the key is absent. Its whole form goes through to_u64, so a
        // negative time gives 0.
        RTMPModuleChannelInfoMeta info{m->adFree, m->main_category_id, m->main_category_name, m->sub_category_id,
                                       m->sub_category_name, wentOnline, to_u64(wentOnline), m->url,
                                       m->contentPartner, m->featured, m->keyword_count, m->keywords, date};
        m->on_meta(m, &info);
    }
    if (find_number(meta, "streamId", &number) && m->on_stream_id) {
        // The ±9.2e18 bounds lie inside the int64 range, so the cast stays defined, and NaN gives
        // 0. The id is passed on but not stored.
        int64_t id = std::isnan(number) ? 0
                     : number >= 9.2e18   ? INT64_MAX
                     : number <= -9.2e18  ? INT64_MIN
                                          : int64_t(number);
        m->on_stream_id(m, id);
    }
    return changed || metaChanged;
}

} // namespace

RTMPModuleChannelInfo* rtmpmodule_channelinfo_new(RTMPClient* client)
{
    // calloc leaves every callback null and every text, array and count empty, so the free
    // function also works on a module that never received data.
    auto* m = static_cast<RTMPModuleChannelInfo*>(calloc(1, sizeof(RTMPModuleChannelInfo)));
    if (!m)
        return nullptr;
    rtmpmodule_init(&m->head, client, rtmpmodule_channelinfo_free);
    // -1 marks the online state as unknown, so the first report is always passed on.
    m->online = -1;
    // Both message names share one handler, so the first snapshot and later updates are parsed the
    // same way.
    rtmpmodule_add_handler(&m->head, "moduleInit", rtmpmodule_channelinfo_onmoduleinfo);
    rtmpmodule_add_handler(&m->head, "moduleInfo", rtmpmodule_channelinfo_onmoduleinfo);
    return m;
}

void rtmpmodule_channelinfo_free(RTMPModule* module)
{
    RTMPModuleChannelInfo* m = channelinfo_of(module);
    char** texts[] = {&m->tagline, &m->title, &m->url, &m->main_category_id, &m->main_category_name,
                      &m->sub_category_id, &m->sub_category_name};
    // Every owned text is freed and nulled, then the keyword and logo arrays are released, leaving
    // the fields empty.
    for (char** t : texts) {
        free(*t);
        *t = nullptr;
    }
    free_keywords(m);
    free_logos(m);
}

void rtmpmodule_channelinfo_set_location(RTMPModuleChannelInfo* m, double altitude, double latitude, double longitude)
{
    // The arguments are the module name "gps", the method name and one object holding the three
    // coordinates. They are sent as "callModule" with no result handler.
    AMFChain* args = amf_chain_string(nullptr, nullptr, "gps");
    AMFChain* last = amf_chain_string(args, nullptr, "setLocation");
    AMFChain* object = amf_chain_number(nullptr, "altitude", altitude);
    // Each chain call returns the new last node, so the nested calls append latitude and then
    // longitude after altitude.
    amf_chain_number(amf_chain_number(object, "latitude", latitude), "longitude", longitude);
    amf_chain_object(last, nullptr, object);
    rtmpmodule_invoke(&m->head, "callModule", nullptr, nullptr, nullptr, args, 0);
}

void rtmpmodule_channelinfo_playing(RTMPModuleChannelInfo* m, int playing)
{
    // Sends a single boolean argument, and any nonzero playing becomes true.
    rtmpmodule_invoke(&m->head, "playing", nullptr, nullptr, nullptr, amf_chain_boolean(nullptr, nullptr, playing ? 1 : 0),
                      0);
}

uint32_t rtmpmodule_channelinfo_onmoduleinfo(RTMPModule* module, RTMPPacket*, const char*, AMFChain* arguments)
{
    RTMPModuleChannelInfo* m = channelinfo_of(module);
    AMFChain* data = nullptr;
    // Without an object as the first argument, the message is left alone and no state changes.
    if (!amf_chain_get_object_or_ecma(arguments, 1, &data))
        return RTMP_RESULT_UNHANDLED;
    bool changed = false;
    changed |= viewers_key(m, data, "viewers", &m->viewers_known, &m->viewers, m->on_viewers);
    changed |= viewers_key(m, data, "allViewers", &m->all_viewers_known, &m->all_viewers, m->on_all_viewers);
    // The age lock goes straight to its callback and does not count toward on_changed.
    age_lock_key(m, data);
    changed |= stream_key(m, data);
    changed |= logo_key(m, data);
    AMFChain* meta = nullptr;
    if (amf_chain_find_object_or_ecma(data, "meta", &meta))
        changed |= meta_key(m, meta);
    // on_changed runs after all per-key callbacks, once per message.
    if (changed && m->on_changed)
        m->on_changed(m);
    return RTMP_RESULT_UNHANDLED;
}
