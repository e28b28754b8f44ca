/*
 * Keeps one list of log events from which other code generates matching pieces. A user passes
 * QZ_EVENTS a macro, which receives the function, domain, name, level and bracketed fields of each
 * event. Inside that macro, QZ_EVENT_PARAMETERS and QZ_EVENT_ARGUMENTS turn the same fields into a
 * declaration list and a call list that agree in names and order. Both walk the fields through a
 * chain of numbered steps, convert each field by its kind and then drop the first comma. All of
 * this happens in the preprocessor, which must support __VA_OPT__.
 */
#pragma once

/// The catalogue of log events: the one table from which the event functions, the slots of a log context,
/// the symbol look-ups of the event library and the logger's writers and renderers are generated.
///
/// `QZ_EVENTS(EVENT)` expands `EVENT(function, domain, name, level, fields...)` once for each event. `level`
/// is an enumerator of `QZ::LogLevel`, and each field is a pair `(Kind, name)`:
///
///   Text                     a NUL-terminated UTF-8 text
///   SizedText                a pointer and a byte count that make one text, which may hold NUL bytes
///   I32, U32, U64, F32, F64  numbers
///   Async                    a bool, recorded as the text "async" or "sync"
///   Const                    neither passed nor recorded: a member that log lines show as it stands
///
/// Records do not describe their own layout, so the fields of an event never change: add a new event instead.

// clang-format off
#define QZ_EVENTS(EVENT) \
  EVENT(qzHypervisorInfoAdd, "praxon_qz", "hypervisorinfo_add", kInfo, (Text, message), \
        (Const, version = 1)) \
  EVENT(qzHypervisorInfoRemove, "praxon_qz", "hypervisorinfo_remove", kInfo, (Text, message), \
        (Const, version = 1)) \
  EVENT(qzHypervisorCommand, "praxon_qz", "hypervisor_command", kInfo, (Text, message), \
        (Const, version = 1)) \
  EVENT(qzHypervisorCreation_v2, "praxon_qz", "hypervisor_creation_v2", kInfo, (Text, message), \
        (I32, build_rev)) \
  EVENT(qzHypervisorDestruction, "praxon_qz", "hypervisor_destruction", kInfo, (Text, message), \
        (Const, version = 1)) \
  EVENT(qzHypervisorFreeze_v1, "praxon_qz", "hypervisor_freeze_v1", kInfo, (Text, message)) \
  EVENT(qzHypervisorUnfreeze_v1, "praxon_qz", "hypervisor_unfreeze_v1", kInfo, (Text, message)) \
  EVENT(qzStoreCreation, "praxon_qz", "store_creation", kInfo, (Text, message), (Const, version = 1)) \
  EVENT(qzAuthenticationRequest, "praxon_qz", "authentication_request", kInfo, (Text, message), \
        (Const, version = 1)) \
  EVENT(qzAuthenticationSucceeded, "praxon_qz", "authentication_succeeded", kInfo, (Text, message), \
        (Const, version = 1)) \
  EVENT(qzAuthenticationRejected, "praxon_qz", "authentication_rejected", kWarning, (Text, message), \
        (Const, version = 1)) \
  EVENT(qzCASSessionRequestByTransientEvent, "praxon_qz", "cas_session_request_transient_v1", kInfo, \
        (Text, keyward_url), (Text, key), (Text, referer)) \
  EVENT(qzCASSessionRequestBySecretEvent, "praxon_qz", "cas_session_request_secret_v1", kInfo, \
        (Text, keyward_url), (Text, key), (Text, referer)) \
  EVENT(qzCASSessionRequestByCookieEvent, "praxon_qz", "cas_session_request_cookie_v1", kInfo, \
        (Text, keyward_url), (Text, key), (Text, referer)) \
  EVENT(qzCASSessionRequestByPasswordEvent, "praxon_qz", "cas_session_request_password_v1", kInfo, \
        (Text, keyward_url), (Text, key), (Text, referer)) \
  EVENT(qzCASSessionResponseByTransientEvent, "praxon_qz", "cas_session_response_transient_v1", kInfo, \
        (I32, rc), (I32, http_code)) \
  EVENT(qzCASSessionResponseBySecretEvent, "praxon_qz", "cas_session_response_secret_v1", kInfo, (I32, rc), \
        (I32, http_code)) \
  EVENT(qzCASSessionResponseByCookieEvent, "praxon_qz", "cas_session_response_cookie_v1", kInfo, (I32, rc), \
        (I32, http_code)) \
  EVENT(qzCASSessionResponseByPasswordEvent, "praxon_qz", "cas_session_response_password_v1", kInfo, \
        (I32, rc), (I32, http_code)) \
  EVENT(qzAuthRequestUrlFromRegistry, "praxon_qz", "auth_request_url_from_registry_v1", kInfo, \
        (Text, tenant), (Text, service)) \
  EVENT(qzAuthUrlRetrievedFromRegistry, "praxon_qz", "auth_url_retrieved_from_registry_v1", kInfo, \
        (Text, tenant), (Text, service), (Text, url)) \
  EVENT(qzAuthErrorFromRegistry, "praxon_qz", "auth_error_from_registry_v1", kError, (Text, tenant), \
        (Text, service), (I32, http_rc), (Text, error_message)) \
  EVENT(qzAuthNoResponseFromRegistry, "praxon_qz", "auth_no_response_from_registry_v1", kError, \
        (Text, tenant), (Text, service), (I32, zrthttpclient_rc)) \
  EVENT(qzError, "praxon_qz", "error_qz", kError, (Text, message), (Const, version = 1)) \
  EVENT(qzNodeAutoscaled, "praxon_qz", "node_autoscaled", kInfo, (Text, message), (I32, index), \
        (Const, version = 1)) \
  EVENT(qzNodeCreation, "praxon_qz", "node_creation", kInfo, (Text, message), (I32, index), (Text, uid), \
        (Const, version = 1)) \
  EVENT(qzNodeDestruction, "praxon_qz", "node_destruction", kInfo, (Text, message), (I32, index), \
        (Const, version = 1)) \
  EVENT(qzSelectRequest_v1, "praxon_qz", "select_request_v1", kInfo, (Text, pool), (Text, id)) \
  EVENT(qzSelectPending_v1, "praxon_qz", "select_pending_v1", kInfo, (Text, pool), (Text, id)) \
  EVENT(qzSelectResolved_v2, "praxon_qz", "select_resolved_v2", kInfo, (Text, pool), (Text, id), \
        (U64, index), (Text, hyp)) \
  EVENT(qzSelectUnresolved_v1, "praxon_qz", "select_unresolved_v1", kWarning, (Text, pool), (Text, id), \
        (Text, reason)) \
  EVENT(qzCloseIdRequest_v1, "praxon_qz", "closeid_request_v1", kInfo, (Text, pool), (Text, uniquename)) \
  EVENT(qzCloseIdForward_v1, "praxon_qz", "closeid_forward_v1", kInfo, (Text, pool), (Text, uniquename)) \
  EVENT(qzCloseIdResolved_v1, "praxon_qz", "closeid_resolved_v1", kInfo, (Text, pool), (Text, uniquename), \
        (I32, is_closed)) \
  EVENT(selectTraceStart, "praxon_qz", "trace_start_select_request_v1", kInfo, (Text, traceid), \
        (Text, parent_traceid), (Text, previous_traceid), (Text, poolname), (Text, uniquename)) \
  EVENT(selectTraceInfoResolved, "praxon_qz", "trace_info_select_resolved_v1", kInfo, (Text, traceid), \
        (Text, poolname), (Text, uniquename), (Text, hypervisorid), (I32, index)) \
  EVENT(selectTraceInfoPending, "praxon_qz", "trace_info_select_pending_v1", kInfo, (Text, traceid), \
        (Text, poolname), (Text, uniquename)) \
  EVENT(qzSelectRefused, "praxon_qz", "select_refused_v1", kDebug, (Text, parent_traceid), (Text, poolname), \
        (Text, uniquename), (Text, hypervisorid), (Text, reason)) \
  EVENT(qzSelectAccepted, "praxon_qz", "select_accepted_v1", kInfo, (Text, parent_traceid), \
        (Text, poolname), (Text, uniquename), (Text, hypervisorid)) \
  EVENT(selectTraceWarning, "praxon_qz", "trace_warning_select_unresolved_v1", kWarning, (Text, traceid), \
        (Text, poolname), (Text, uniquename), (Text, reason)) \
  EVENT(selectTraceEnd, "praxon_qz", "trace_end_select_request_v1", kInfo, (Text, traceid), (I32, rc)) \
  EVENT(processTraceStart, "praxon_qz", "trace_start_process_v1", kInfo, (Text, traceid), \
        (Text, parent_traceid), (Text, previous_traceid), (Text, executable), (I32, pid_child), \
        (Text, redirect_file), (I32, flags), (I32, is_boxed)) \
  EVENT(processTraceEnd, "praxon_qz", "trace_end_process_v1", kInfo, (Text, traceid), (I32, rc), \
        (I32, pid_child)) \
  EVENT(qzProcessConnection, "praxon_qz", "process_connection", kInfo, (Text, uniquename)) \
  EVENT(qzProcessDisconnection, "praxon_qz", "process_disconnection", kInfo, (Text, uniquename)) \
  EVENT(qzSubscribe, "praxon_qz", "subscribe", kInfo, (Text, traceid), (Text, parent_traceid), \
        (Text, previous_traceid), (Text, pool)) \
  EVENT(qzUnsubscribe, "praxon_qz", "unsubscribe", kInfo, (Text, traceid), (Text, parent_traceid), \
        (Text, previous_traceid), (Text, pool)) \
  EVENT(qzHypervisorLinkRequest_v2, "praxon_qz", "hypervisor_link_request_v2", kInfo, (Text, from_host), \
        (U32, from_port), (Text, to_host), (U32, to_port), (Text, message)) \
  EVENT(qzHypervisorLinkRepairRequest, "praxon_qz", "hypervisor_link_repair_request", kInfo, \
        (Text, from_host), (U32, from_port), (Text, to_host), (U32, to_port), (Text, message)) \
  EVENT(qzHypervisorLinkSucceeded_v2, "praxon_qz", "hypervisor_link_succeeded_v2", kInfo, (Text, from_host), \
        (U32, from_port), (Text, to_host), (U32, to_port), (Text, message)) \
  EVENT(qzHypervisorLinkFailed_v2, "praxon_qz", "hypervisor_link_failed_v2", kWarning, (Text, from_host), \
        (U32, from_port), (Text, to_host), (U32, to_port), (Text, message)) \
  EVENT(vktProfiler, "praxon_vkt", "profiler", kDebug, (Text, class), (Text, object), (Text, filepath), \
        (F64, elapsed_time_ms), (I32, rc), (Const, version = 1)) \
  EVENT(vktTraceStart, "praxon_vkt", "trace_start_v1", kInfo, (Text, eventname), (Text, traceid), \
        (Text, parent_traceid), (Text, previous_traceid), (Text, name), (I32, callable_version)) \
  EVENT(vktTraceStart_v2, "praxon_vkt", "trace_start_v2", kInfo, (Text, eventname), (Text, traceid), \
        (Text, parent_traceid), (Text, previous_traceid), (Text, name), (I32, callable_version), \
        (Text, vktpool), (Text, qzpool), (Text, tenant), (Text, user)) \
  EVENT(vktTraceIOs, "praxon_vkt", "trace_IOs", kInfo, (Text, eventname), (Text, traceid), \
        (Text, paramValue)) \
  EVENT(vktError, "praxon_vkt", "error", kError, (Text, type), (Text, message), (I32, rc), \
        (Const, version = 1)) \
  EVENT(vktInfo, "praxon_vkt", "info", kInfo, (Text, type), (Text, message), (I32, rc), \
        (Const, version = 1)) \
  EVENT(vktTraceCritical, "praxon_vkt", "trace_critical_v1", kCritical, (Text, eventname), (Text, traceid), \
        (Text, message)) \
  EVENT(vktTraceError, "praxon_vkt", "trace_error_v1", kError, (Text, eventname), (Text, traceid), \
        (Text, message)) \
  EVENT(vktTraceWarning, "praxon_vkt", "trace_warning_v1", kWarning, (Text, eventname), (Text, traceid), \
        (Text, message)) \
  EVENT(vktTraceInfo, "praxon_vkt", "trace_info_v1", kInfo, (Text, eventname), (Text, traceid), \
        (Text, message)) \
  EVENT(vktTraceDebug, "praxon_vkt", "trace_debug_v1", kDebug, (Text, eventname), (Text, traceid), \
        (Text, message)) \
  EVENT(vktTraceEnd, "praxon_vkt", "trace_end_v1", kInfo, (Text, eventname), (Text, traceid), (I32, rc)) \
  EVENT(vktTraceEndWarning, "praxon_vkt", "trace_endW_v1", kWarning, (Text, eventname), (Text, traceid), \
        (I32, rc)) \
  EVENT(vktQueuingJobFetch, "praxon_vkt_queuing", "job_fetch_v1", kInfo, (Text, jobid), (Text, vktpool), \
        (Text, name), (I32, callable_version), (Text, tenant)) \
  EVENT(vktQueuingJobRun, "praxon_vkt_queuing", "job_run_v1", kInfo, (Text, jobid), (Text, nodeid)) \
  EVENT(vktQueuingJobAnswer, "praxon_vkt_queuing", "job_answer_v1", kInfo, (Text, jobid), (I32, rc), \
        (Text, reason)) \
  EVENT(vktQueuingJobAnswerWarning, "praxon_vkt_queuing", "job_answerW_v1", kWarning, (Text, jobid), \
        (I32, rc), (Text, reason)) \
  EVENT(vktQueuingJobException, "praxon_vkt_queuing", "job_exception_v1", kWarning, (Text, jobid), \
        (I32, rc), (Text, reason)) \
  EVENT(vktQueuingUserExit, "praxon_vkt_queuing", "user_exit_v1", kInfo, (SizedText, jobids), (I32, rc), \
        (Text, reason)) \
  EVENT(vktQueuingError, "praxon_vkt_queuing", "error_v1", kError, (Text, reason), (Text, stacktrace)) \
  EVENT(vktQueuingTenantPriorityPenaltyUp, "praxon_vkt_queuing", "tenant_priority_penalty_up_v1", kInfo, \
        (Text, tenant), (I32, priority_level)) \
  EVENT(vktQueuingTenantPriorityPenaltyDown, "praxon_vkt_queuing", "tenant_priority_penalty_down_v1", kInfo, \
        (Text, tenant), (I32, priority_level)) \
  EVENT(queuingTraceStart, "praxon_vkt_queuing", "trace_job_start_fetch", kInfo, (Text, traceid), \
        (Text, parent_traceid), (Text, previous_traceid), (Text, jobid), (Text, vktpool), \
        (Text, functionName), (I32, version), (Text, tenantid)) \
  EVENT(queuingTraceJobRun, "praxon_vkt_queuing", "trace_job_run", kInfo, (Text, traceid), (Text, jobid), \
        (Text, nodeid)) \
  EVENT(queuingTraceJobAnswer, "praxon_vkt_queuing", "trace_job_answer", kInfo, (Text, traceid), \
        (Text, jobid), (I32, rc), (Text, reason)) \
  EVENT(queuingTraceJobException, "praxon_vkt_queuing", "trace_job_exception", kWarning, (Text, traceid), \
        (Text, jobid), (I32, rc), (Text, reason)) \
  EVENT(queuingTraceEnd, "praxon_vkt_queuing", "trace_job_end", kInfo, (Text, traceid), (Text, jobid), \
        (I32, rc)) \
  EVENT(vktGraphTraceStart, "praxon_vkt_graph", "trace_start", kInfo, (Text, traceid), \
        (Text, parent_traceid), (Text, previous_traceid), (Text, eventname), (Text, displayname), \
        (Text, id), (Text, port)) \
  EVENT(vktGraphTraceEnd, "praxon_vkt_graph", "trace_end", kInfo, (Text, traceid), (Text, eventname), \
        (Text, port), (I32, rc)) \
  EVENT(dorurInvalidConfError, "praxon_dorur", "invalid_conf_v1", kError, (Text, message)) \
  EVENT(dorurInvalidUseError, "praxon_dorur", "invalid_use_v1", kError, (Text, message)) \
  EVENT(dorurInvalidArgsError, "praxon_dorur", "invalid_args_v1", kError, (Text, message)) \
  EVENT(dorurInitError, "praxon_dorur", "init_v1", kError, (Text, message)) \
  EVENT(dorurCallError, "praxon_dorur", "call_e_v1", kError, (Text, message)) \
  EVENT(dorurCallJavaError, "praxon_dorur", "call_java_e_v1", kError, (Text, message)) \
  EVENT(dorurCallInfo, "praxon_dorur", "call_i_v1", kInfo, (Text, message)) \
  EVENT(dorurCallJavaInfo, "praxon_dorur", "call_java_i_v1", kInfo, (Text, message)) \
  EVENT(usrCritical_v2, "praxon_users", "critical_v2", kCritical, (Text, provider), (Text, eventname), \
        (Const, version = 2), (Text, message), (Text, tags)) \
  EVENT(usrError_v2, "praxon_users", "error_v2", kError, (Text, provider), (Text, eventname), \
        (Const, version = 2), (Text, message), (Text, tags)) \
  EVENT(usrWarning_v2, "praxon_users", "warning_v2", kWarning, (Text, provider), (Text, eventname), \
        (Const, version = 2), (Text, message), (Text, tags)) \
  EVENT(usrInfo_v2, "praxon_users", "info_v2", kInfo, (Text, provider), (Text, eventname), \
        (Const, version = 2), (Text, message), (Text, tags)) \
  EVENT(usrDebug_v2, "praxon_users", "debug_v2", kDebug, (Text, provider), (Text, eventname), \
        (Const, version = 2), (Text, message), (Text, tags)) \
  EVENT(usrTraceStart, "praxon_users", "trace_start", kInfo, (Text, provider), (Text, eventname), \
        (Async, async), (Const, version = 1), (Text, traceid), (Text, parent_traceid), \
        (Text, previous_traceid), (Text, tags)) \
  EVENT(usrTraceCritical, "praxon_users", "trace_critical_v1", kCritical, (Text, provider), \
        (Text, eventname), (Text, traceid), (Text, message), (Text, tags)) \
  EVENT(usrTraceError, "praxon_users", "trace_error_v1", kError, (Text, provider), (Text, eventname), \
        (Text, traceid), (Text, message), (Text, tags)) \
  EVENT(usrTraceWarning, "praxon_users", "trace_warning_v1", kWarning, (Text, provider), (Text, eventname), \
        (Text, traceid), (Text, message), (Text, tags)) \
  EVENT(usrTraceInfo, "praxon_users", "trace_info_v1", kInfo, (Text, provider), (Text, eventname), \
        (Text, traceid), (Text, message), (Text, tags)) \
  EVENT(usrTraceDebug, "praxon_users", "trace_debug_v1", kDebug, (Text, provider), (Text, eventname), \
        (Text, traceid), (Text, message), (Text, tags)) \
  EVENT(praxonMetricInfo_v1, "praxon_users", "metric_v1", kInfo, (Text, provider), (Text, category), \
        (Text, set), (Text, name), (F32, value), (Text, unit), (Text, period), (Text, tags)) \
  EVENT(usrTraceEnd_v2, "praxon_users", "trace_end_v2", kInfo, (Text, provider), (Text, eventname), \
        (Async, async), (Text, traceid), (I32, rc), (Text, tags)) \
  EVENT(usrTraceEndWarning_v2, "praxon_users", "trace_endW_v2", kWarning, (Text, provider), \
        (Text, eventname), (Async, async), (Text, traceid), (I32, rc), (Text, tags))

/// Expands `FIELD(Kind, name)` for each of an event's fields, in order.
#define QZ_EVENT_FIELDS(FIELD, first, ...) FIELD first __VA_OPT__(QZ_EVENT_FIELDS_2(FIELD, __VA_ARGS__))
// A macro is not expanded again inside its own expansion, so the walk cannot call itself and needs
// a numbered copy for each position. Each copy takes one field off the front and hands on the
// rest. For qzHypervisorCreation_v2, next is (I32, build_rev), nothing is left over, and
// __VA_OPT__ drops the call to the third step.
#define QZ_EVENT_FIELDS_2(FIELD, next, ...) FIELD next __VA_OPT__(QZ_EVENT_FIELDS_3(FIELD, __VA_ARGS__))
// Writing FIELD before next makes a call, because the field brings its own brackets: for the third
// field of qzNodeCreation the result is FIELD (Text, uid). FIELD must therefore name a
// function-like macro that accepts a kind and a name.
#define QZ_EVENT_FIELDS_3(FIELD, next, ...) FIELD next __VA_OPT__(QZ_EVENT_FIELDS_4(FIELD, __VA_ARGS__))
// A Const field takes up a step like the others, even where it produces nothing: the fourth and
// last field of qzNodeCreation is (Const, version = 1).
#define QZ_EVENT_FIELDS_4(FIELD, next, ...) FIELD next __VA_OPT__(QZ_EVENT_FIELDS_5(FIELD, __VA_ARGS__))
// FIELD travels down the chain unexpanded, since the name of a function-like macro is left alone
// until a bracket follows it. That lets one chain serve both QZ_EVENT_PARAMETER and
// QZ_EVENT_ARGUMENT.
#define QZ_EVENT_FIELDS_5(FIELD, next, ...) FIELD next __VA_OPT__(QZ_EVENT_FIELDS_6(FIELD, __VA_ARGS__))
#define QZ_EVENT_FIELDS_6(FIELD, next, ...) FIELD next __VA_OPT__(QZ_EVENT_FIELDS_7(FIELD, __VA_ARGS__))
// The brackets of a field shield its comma, so the seven fields of vktGraphTraceStart arrive as
// seven arguments, not fourteen, and end here with (Text, port).
#define QZ_EVENT_FIELDS_7(FIELD, next, ...) FIELD next __VA_OPT__(QZ_EVENT_FIELDS_8(FIELD, __VA_ARGS__))
#define QZ_EVENT_FIELDS_8(FIELD, next, ...) FIELD next __VA_OPT__(QZ_EVENT_FIELDS_9(FIELD, __VA_ARGS__))
// For vktTraceStart_v2, next is (Text, tenant) and (Text, user) is left over. What is passed on
// from here must be a single field.
#define QZ_EVENT_FIELDS_9(FIELD, next, ...) FIELD next __VA_OPT__(QZ_EVENT_FIELDS_10(FIELD, __VA_ARGS__))
// Sets the limit of ten fields for an event, Const fields included; vktTraceStart_v2 uses all ten.
// There is no variadic part, so an eleventh field gives this macro too many arguments and stops
// the build instead of getting lost. A longer event needs this step rewritten like the ones before
// it, and a new last step.
#define QZ_EVENT_FIELDS_10(FIELD, last) FIELD last

/// The parameter list of an event with the given fields. A parameter is named after its field with an
/// underscore appended, since a field may be called `class`; the count of a SizedText is `<name>_size`.
#define QZ_EVENT_PARAMETERS(...) QZ_EVENT_LIST(QZ_EVENT_FIELDS(QZ_EVENT_PARAMETER, __VA_ARGS__))
// Chooses the converter by pasting the kind onto a prefix: (I32, rc) becomes
// QZ_EVENT_PARAMETER_I32(rc) and then a comma and int rc_. A kind without a converter stays in the
// output as an unknown name and does not compile. A new kind needs a converter here and another in
// the QZ_EVENT_ARGUMENT family.
#define QZ_EVENT_PARAMETER(Kind, name) QZ_EVENT_PARAMETER_##Kind(name)
// Every converter that yields something begins with a comma, because it cannot tell whether an
// earlier field yielded anything. QZ_EVENT_LIST then removes the first comma.
#define QZ_EVENT_PARAMETER_Text(name) , const char* name##_
// One field makes two parameters, the pointer first. vktQueuingUserExit gets const char* jobids_,
// unsigned long long jobids_size, int rc_, const char* reason_. The name of the count has no
// trailing underscore, unlike the other parameters.
#define QZ_EVENT_PARAMETER_SizedText(name) , const char* name##_, unsigned long long name##_size
// The type follows the event and not the field's name: index is an int in qzNodeAutoscaled but an
// unsigned long long in qzSelectResolved_v2.
#define QZ_EVENT_PARAMETER_I32(name) , int name##_
// Used for the ports of the link events. A negative int passed here converts to a large unsigned
// value.
#define QZ_EVENT_PARAMETER_U32(name) , unsigned int name##_
// Spelled with a built-in type, like the other numbers, so the header needs no include for
// fixed-width names. The language guarantees at least 64 bits for this type, but not for unsigned
// long.
#define QZ_EVENT_PARAMETER_U64(name) , unsigned long long name##_
// An argument given as a double is rounded to single precision at the call: a value of 16777217
// for praxonMetricInfo_v1 arrives as 16777216.
#define QZ_EVENT_PARAMETER_F32(name) , float name##_
#define QZ_EVENT_PARAMETER_F64(name) , double name##_
// The field may itself be called async, as in usrTraceStart, which gives bool async_. A pointer
// converts to bool implicitly, so the compiler may accept a text passed in this position by
// mistake.
#define QZ_EVENT_PARAMETER_Async(name) , bool name##_
// Leaves not even a comma, so a Const field may stand anywhere among the others. usrError_v2 has
// version = 2 in third place, yet its parameters run provider_, eventname_, message_, tags_. The
// macro receives the whole of version = 2, which is not a single name to paste an underscore onto.
#define QZ_EVENT_PARAMETER_Const(text)

/// The names that `QZ_EVENT_PARAMETERS` declares, as an argument list.
#define QZ_EVENT_ARGUMENTS(...) QZ_EVENT_LIST(QZ_EVENT_FIELDS(QZ_EVENT_ARGUMENT, __VA_ARGS__))
// Mirrors QZ_EVENT_PARAMETER with names but no types, so that a function declared with one list
// can pass its parameters on with the other. For qzNodeAutoscaled the finished list is message_,
// index_.
#define QZ_EVENT_ARGUMENT(Kind, name) QZ_EVENT_ARGUMENT_##Kind(name)
// The suffix must be the same as in QZ_EVENT_PARAMETER_Text, or the generated call would use an
// undeclared name. What goes on is the pointer and not a copy of the characters.
#define QZ_EVENT_ARGUMENT_Text(name) , name##_
// Passes two arguments for one field, in the order of their declaration. The three fields of
// vktQueuingUserExit give four arguments, so the number of fields does not tell the number of
// arguments.
#define QZ_EVENT_ARGUMENT_SizedText(name) , name##_, name##_size
// The number kinds expand alike, since the declared parameter already fixes the type. Each still
// needs its own macro, because QZ_EVENT_ARGUMENT pastes the kind into the name that it calls.
#define QZ_EVENT_ARGUMENT_I32(name) , name##_
#define QZ_EVENT_ARGUMENT_U32(name) , name##_
// No cast is added, so a receiver with a 32-bit unsigned parameter would lose the upper half:
// 4294967296 would arrive as 0.
#define QZ_EVENT_ARGUMENT_U64(name) , name##_
#define QZ_EVENT_ARGUMENT_F32(name) , name##_
#define QZ_EVENT_ARGUMENT_F64(name) , name##_
// Passes the bool itself and not its text form. usrTraceEnd_v2 gives provider_, eventname_,
// async_, traceid_, rc_, tags_.
#define QZ_EVENT_ARGUMENT_Async(name) , name##_
// Must stay empty as long as QZ_EVENT_PARAMETER_Const is, or a call would have more arguments than
// the function has parameters. For qzError the list is message_ alone.
#define QZ_EVENT_ARGUMENT_Const(text)

/// Drops the leading comma of a list whose items each bring their own.
#define QZ_EVENT_LIST(...) QZ_EVENT_LIST_TAIL(__VA_ARGS__)
// The detour through QZ_EVENT_LIST is needed. Called directly, this macro would take the whole
// unexpanded QZ_EVENT_FIELDS call as its first argument and give back an empty list. QZ_EVENT_LIST
// expands that call first, and the commas then split it here: the empty text before the first
// comma becomes nothing, and message_, index_ remains. If a converter left out its leading comma,
// the first item would be dropped in place of the empty text. With Const fields alone there is no
// comma, and the list is empty.
#define QZ_EVENT_LIST_TAIL(nothing, ...) __VA_ARGS__
// clang-format on
