# The checking scripts' one way to report verdicts: TAP, which prove and CI
# read. Source it (`. tests/tap.sh`), then:
#
#   tap_ok WHAT...           ok N - WHAT (the words joined by blanks)
#   tap_not_ok WHAT...       not ok N - WHAT
#   tap_check WHAT CMD...    runs CMD; ok when it succeeds, else not ok with
#                            its output and status as detail
#   tap_diag [TEXT...]       "# " lines: TEXT, or each line of standard input
#   tap_run WHAT CMD...      runs CMD, whose standard output is TAP, and takes
#                            its checks over (see tap_relay); what CMD writes
#                            on standard error becomes detail after them
#   tap_relay WHAT STATUS [ERRORS]
#                            takes over the checks of a TAP report on standard
#                            input that ended with STATUS; a failure of the
#                            report itself ends with the last line of the
#                            file ERRORS, where the report's maker said why
#   tap_bail WHY             "Bail out!": the script cannot go on; exits 1
#   tap_passing              true while no check has failed
#   tap_done                 the plan and a summary; fails when a check failed
#                            or none ran
#
# With TAP_PREFIX set in the environment, every check's description starts
# with "$TAP_PREFIX: ", also those that tap_check, tap_relay and tap_run make,
# so that the checks of one part of a larger run carry its name.
#
# A description is one line: its line feeds become blanks, and # and \ are
# escaped, so that no text in it reads as a directive (# TODO would hide a
# failure). Every line goes through tap_print, which writes it to standard
# output; a script that must put its lines elsewhere defines its own after
# sourcing this file. The counts live in this shell: a check made in a
# subshell (a pipeline's last part, say) is lost to them, so that prove sees
# numbers out of order but this script's own status may not: feed a loop
# from a file (tap_relay WHAT STATUS <FILE) rather than from a pipe.
# shellcheck shell=sh

tap_count=0
tap_failed=0
tap_failures=""

tap_print() {
    printf '%s\n' "$1"
}

# WHAT as a description: on one line, with # and \ escaped.
tap_description() {
    printf '%s' "$1" | tr '\n' ' ' | sed 's/[\\#]/\\&/g'
}

# A check's description: its words, after the prefix if there is one.
tap_check_description() {
    tap_description "${TAP_PREFIX:+$TAP_PREFIX: }$*"
}

tap_ok() {
    tap_count=$((tap_count + 1))
    tap_print "ok $tap_count - $(tap_check_description "$@")"
}

tap_not_ok() {
    tap_count=$((tap_count + 1))
    tap_failed=$((tap_failed + 1))
    tap_failures="$tap_failures $tap_count"
    tap_print "not ok $tap_count - $(tap_check_description "$@")"
}

tap_diag() {
    if [ $# -gt 0 ]; then
        printf '%s\n' "$*" | tap_diag
        return
    fi
    while IFS= read -r tap_line || [ -n "$tap_line" ]; do
        tap_print "# $tap_line"
    done
}

tap_check() {
    tap_what=$1
    shift
    tap_status=0
    tap_output=$("$@" 2>&1) || tap_status=$?
    if [ "$tap_status" = 0 ]; then
        tap_ok "$tap_what"
    else
        tap_not_ok "$tap_what"
        [ -z "$tap_output" ] || printf '%s\n' "$tap_output" | tap_diag
        tap_diag "status $tap_status: $*"
    fi
}

# Reads a TAP report and counts its checks as this script's own, in order,
# numbered on from here; its comments and any other lines become detail. A
# directive in a description is kept as text, not obeyed: a relayed check
# passes or fails by its ok alone. The report fails once more, as WHAT, when
# it has no check, no plan or a plan its checks do not fill (it was cut
# short), or when STATUS is not 0 and none of its checks failed.
tap_relay() {
    tap_what=$1
    tap_status=$2
    tap_why=""
    if [ -n "${3:-}" ] && [ -s "$3" ]; then
        tap_why=": $(tail -n 1 "$3")"
    fi
    tap_checks=0
    tap_bad=0
    tap_plan=""
    while IFS= read -r tap_line || [ -n "$tap_line" ]; do
        case $tap_line in
        "ok" | "ok "* | "not ok" | "not ok "*)
            tap_rest=${tap_line#not }
            tap_rest=${tap_rest#ok}
            tap_rest=${tap_rest# }
            tap_rest=${tap_rest#"${tap_rest%%[!0-9]*}"}
            tap_rest=${tap_rest# }
            tap_rest=${tap_rest#- }
            tap_rest=$(printf '%s' "$tap_rest" | sed 's/\\\(.\)/\1/g')
            tap_checks=$((tap_checks + 1))
            case $tap_line in
            "not "*)
                tap_bad=$((tap_bad + 1))
                tap_not_ok "$tap_rest"
                ;;
            *) tap_ok "$tap_rest" ;;
            esac
            ;;
        "1.."*) tap_plan=${tap_line#1..} ;;
        "# "*) tap_print "$tap_line" ;;
        *) tap_diag "$tap_line" ;;
        esac
    done
    if [ "$tap_checks" = 0 ]; then
        tap_not_ok "$tap_what: no check reported (status $tap_status)$tap_why"
    elif [ -z "$tap_plan" ]; then
        tap_not_ok "$tap_what: no plan, the report was cut short (status $tap_status)$tap_why"
    elif [ "$tap_plan" != "$tap_checks" ]; then
        tap_not_ok "$tap_what: planned $tap_plan checks, reported $tap_checks$tap_why"
    elif [ "$tap_status" != 0 ] && [ "$tap_bad" = 0 ]; then
        tap_not_ok "$tap_what: ended with status $tap_status, though no check failed$tap_why"
    fi
}

tap_run() {
    tap_what=$1
    shift
    tap_report=$(mktemp) || tap_bail "no temporary file for $tap_what"
    tap_errors=$(mktemp) || tap_bail "no temporary file for $tap_what"
    tap_status=0
    "$@" >"$tap_report" 2>"$tap_errors" || tap_status=$?
    tap_relay "$tap_what" "$tap_status" "$tap_errors" <"$tap_report"
    tap_diag <"$tap_errors"
    rm -f "$tap_report" "$tap_errors"
}

tap_bail() {
    tap_print "Bail out! $(tap_description "$1")"
    exit 1
}

tap_passing() {
    [ "$tap_failed" = 0 ]
}

tap_done() {
    if [ "$tap_count" = 0 ]; then
        tap_not_ok "no check ran"
    fi
    tap_print "1..$tap_count"
    if [ "$tap_failed" = 0 ]; then
        tap_print "# all $tap_count passed"
        return 0
    fi
    tap_print "# $((tap_count - tap_failed)) passed, $tap_failed failed:$tap_failures"
    return 1
}
