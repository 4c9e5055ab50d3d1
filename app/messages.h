// The messages that worker threads post to the main window, each carrying an owned heap block in
// lParam that the receiver frees in every case, or plain values only.
#pragma once

#include <windows.h>

inline constexpr UINT msg_reply_finished = WM_APP + 1;   // the StreamRequest
inline constexpr UINT msg_health_result = WM_APP + 2;    // the HealthProbe
inline constexpr UINT msg_scan_finished = WM_APP + 3;    // the ScanJob
inline constexpr UINT msg_reply_text = WM_APP + 4;       // the ReplySnapshot of the reply so far
inline constexpr UINT msg_reply_fitted = WM_APP + 5;     // the ReplyFit of a request that left out exchanges
inline constexpr UINT msg_props_result = WM_APP + 6;     // the PropsProbe
inline constexpr UINT msg_search_result = WM_APP + 7;    // the SearchJob
inline constexpr UINT msg_export = WM_APP + 8;           // the ExportJob, or a count (ExportReport)
inline constexpr UINT msg_rpc_check = WM_APP + 9;        // the RpcCheck
inline constexpr UINT msg_thinking_ended = WM_APP + 10;  // the ThinkingEnd
