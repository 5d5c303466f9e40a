// The ContentDirectory actions: their argument lists and contexts, and the
// response callbacks that read their answers.
#pragma once

#include "upnpapi.h"
#include "veldir.h"

// Appends an entry with copies of name and value (NULL: "") at the tail of
// the list at *head; NULL when head is NULL or no record can be made. A copy
// that fails leaves its field NULL.
ACTION_ARG *AddActionArg(ACTION_ARG **head, const char *name, const char *value);
void FreeActionArgs(ACTION_ARG *list);
void FreeActionContext(ACTION_CONTEXT *context);

// The response callbacks handed to the stack with every action.
int BrowseActionCallback(UPNPAPI_HANDLE handle, void *context, int status, ACTION_ARG *returned);
int SearchActionCallback(UPNPAPI_HANDLE handle, void *context, int status, ACTION_ARG *returned);
