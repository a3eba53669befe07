# The script's quotes of what its caller gave: a value in one line, and an --ingest URL without
# what may be a secret (its user part, its query's values, its fragment). Sourced by tools/run.sh;
# the script's test (tests/acceptance/run_script_test.cpp) calls shown_url on every URL of
# tests/data/ingest_urls.tsv and holds it to the program's own rule.

# What the caller gave, quoted in a sentence: control characters as "?", so it stays one line.
one_line() {
    local LC_ALL=C
    printf '%s' "${1//[[:cntrl:]]/?}"
}

# An --ingest URL as a refusal quotes it: without its user part ("user:password@"), which may
# hold a password that has no place on a terminal. The user part is what lies between "scheme://"
# (or the start, where no scheme stands before "://") and the last "@" anywhere after it. That is
# wider than a URL's authority (which ends at the first "/", "?" or "#"): a password typed with an
# unencoded "?" or "/", a URL without its application ("user:secret@host") or without its scheme
# ("user:secret@host/live") hides behind it too. Only refused URLs are quoted, so the wider rule
# only hides more of what the program refused anyway (an "@" in a refused URL's application takes
# its host out of the quote as well).
without_user_part() {
    local LC_ALL=C
    local url=$1 scheme="" rest=$1
    if [[ $url == *://* ]] && [[ ${url%%://*} =~ ^[A-Za-z][A-Za-z0-9+.-]*$ ]]; then
        scheme=${url%%://*}://
        rest=${url#*://}
    fi
    if [[ $rest == *@* ]]; then
        printf '%s%s' "$scheme" "${rest##*@}"
    else
        printf '%s' "$url"
    fi
}

# A URL with every value of its query masked ("***"), the names kept so that a reader sees what was
# sent: ingest servers take "?user=...&password=..." or a token as the whole query. The query is
# everything after the first "?" up to the fragment, split at "&"; a part without "=" is masked
# whole, an empty value stays empty; the fragment (after the first "#") is masked whole. The program logs URLs by the same rule (urlWithQueryMasked,
# platform/foundation/log_text.h), and the table tests/data/ingest_urls.tsv holds the cases both
# are tested on.
query_masked() {
    local LC_ALL=C
    local url=$1 rest part masked="" separator="" fragment=""
    # The fragment (from the first "#"; a "?" there is the fragment's) is masked whole.
    if [[ $url == *'#'* ]]; then
        fragment='#'
        [ -z "${url#*'#'}" ] || fragment+='***'
        url=${url%%'#'*}
    fi
    if [[ $url != *\?* ]]; then
        printf '%s%s' "$url" "$fragment"
        return
    fi
    rest=${url#*\?}
    while :; do
        part=${rest%%&*}
        if [[ $part == *=* ]]; then
            masked+="$separator${part%%=*}="
            [ -z "${part#*=}" ] || masked+='***'
        elif [ -n "$part" ]; then
            masked+="$separator***"
        else
            masked+=$separator
        fi
        separator='&'
        [[ $rest == *'&'* ]] || break
        rest=${rest#*&}
    done
    printf '%s?%s%s' "${url%%\?*}" "$masked" "$fragment"
}
# An --ingest URL as the script's lines quote it: without its user part, its query's values masked.
# (the x keeps a newline at the URL's end from the command substitution, which strips it)
shown_url() {
    local cut
    cut=$(without_user_part "$1"; printf x)
    query_masked "${cut%x}"
}
