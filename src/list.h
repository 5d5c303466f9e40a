// The library's lists: singly linked through each record's own `next`, with
// no header record. A list is reached through its head pointer; its tail is
// the NULL link at its end, which is the head pointer itself while the list
// is empty. Searches run from the head and the first match wins.
#pragma once

namespace veldir_list {

// The first record of the list that starts at head that satisfies match,
// or NULL.
template <class T, class Match>
T *Find(T *head, Match match) {
    for (T *record = head; record != nullptr; record = record->next)
        if (match(record)) return record;
    return nullptr;
}

// The tail of the list that starts at *link, found by walking it.
template <class T>
T **TailOf(T **link) {
    while (*link != nullptr) link = &(*link)->next;
    return link;
}

// Appends record, and whatever already follows it, at the tail of the list
// that starts at *head, walking the list from its head.
template <class T>
void AppendAtTail(T **head, T *record) {
    *TailOf(head) = record;
}

// Appends record, whose own next is NULL, at tail, a tail that the caller
// keeps, and moves tail on to the record's next, so that a list built one
// record at a time is never walked.
template <class T>
void AppendAt(T **&tail, T *record) {
    *tail = record;
    tail = &record->next;
}

// The same for a list whose last record (NULL while there is none) the
// caller keeps instead of its tail.
template <class T>
void AppendAfterLast(T *&first, T *&last, T *record) {
    if (last == nullptr)
        first = record;
    else
        last->next = record;
    last = record;
}

// Takes the first record that satisfies match out of the list at *head and
// returns it with its next cleared, or NULL when none does.
template <class T, class Match>
T *Unlink(T **head, Match match) {
    for (T **link = head; *link != nullptr; link = &(*link)->next) {
        if (match(*link)) {
            T *found = *link;
            *link = found->next;
            found->next = nullptr;
            return found;
        }
    }
    return nullptr;
}

// Takes every record that satisfies match out of the list at *head in one
// walk, and returns them, in their order, as a list of their own.
template <class T, class Match>
T *TakeAll(T **head, Match match) {
    T *taken = nullptr;
    T **tail = &taken;
    for (T **link = head; *link != nullptr;) {
        T *record = *link;
        if (match(record)) {
            *link = record->next;
            record->next = nullptr;
            AppendAt(tail, record);
        } else {
            link = &record->next;
        }
    }
    return taken;
}

// Hands every record of list, in order, to release, which may free it: each
// record's next is read before the call.
template <class T, class Release>
void Drain(T *list, Release release) {
    while (list != nullptr) {
        T *next = list->next;
        release(list);
        list = next;
    }
}

}  // namespace veldir_list
