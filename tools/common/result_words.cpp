#include "tools/common/result_words.h"

namespace qbx3172_tools {

namespace {

struct result_text {
    qbx3172_result code;
    const char* name;
    const char* meaning; // nullptr: it depends on the call
};

const result_text texts[] = {
    {qbx3172_result_ok, "ok", nullptr},
    {qbx3172_result_not_ready, "not ready or timed out",
     "no answer from the controller (is it powered, and its cable in?)"},
    {qbx3172_result_reply_o, "answered O", "the controller answered O three times"},
    {qbx3172_result_reply_e, "answered E", "the controller answered E three times"},
    {qbx3172_result_reply_other, "other answer",
     "the controller's answer was not understood (garbage or overflow)"},
    {qbx3172_result_no_answer, "no controller answered",
     "a port opened, but no controller accepted the probe"},
    {qbx3172_result_no_port, "no port", "none of COM1 to COM4 could be opened"},
};

const result_text* find(qbx3172_result r)
{
    for (const result_text& t : texts)
        if (t.code == r)
            return &t;
    return nullptr;
}

} // namespace

const char* result_name(qbx3172_result r)
{
    const result_text* t = find(r);
    return t ? t->name : "unexpected";
}

std::string result_words(qbx3172_result r, result_of call)
{
    const result_text* t = find(r);
    if (!t)
        return "unexpected result";
    const char* meaning = t->meaning                 ? t->meaning
                          : call == result_of::probe ? "the controller accepted the probe"
                                                     : "the controller accepted the lights";
    return std::string(t->name) + ": " + meaning;
}

std::string result_code_list()
{
    std::string list;
    for (const result_text& t : texts)
        list += (list.empty() ? "" : ", ") + std::to_string(t.code) + " " + t.name;
    return list;
}

} // namespace qbx3172_tools
