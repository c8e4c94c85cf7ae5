// The plug-in's locks, all plain std::mutex, and the one order they are taken in.
//
// A lock may be taken while holding another only where a line below says so, always in
// the direction of the arrow; every other holding is a leaf: nothing that locks is called
// while it is held. The host's own locks (its log statement, its UI queue, its tips and
// timer calls) are leaves to the plug-in and may be reached under any of these, except
// where noted.
//
//  #  lock                       where                                guards
//  1  add lock                   AddMutex() in velmoras_mgr.cpp       serialises adds: the store's check, the
//                                                                     removal of an older copy, the placement
//                                                                     and the append of the new record
//  2  switch lock                VelmoraSwitchMgr::mutex_             switchState_; held through a switch-off's
//                                                                     whole clean-up
//  3  message-center flag lock   MessageCenterUIStatusMgr::mutex_     isOpen_; held while a visible pop-up is
//                                                                     moved to the message center
//  4  no-disturb state lock      NoDisturbModeMgr::stateMutex_        noDisturbMode_; held through an
//                                                                     evaluation and through the end of a
//                                                                     period (the combined pop-up's request)
//  5  no-disturb timer lock      NoDisturbModeMgr::timerMutex_        timerStarted_, timerId_
//  6  been-handling lock         VelmoraBeenHandlingMgr::mutex_       beenHandling_
//  7  tracking lock              VelmoraUIMgr::trackMutex_            tracked_ (the pop-up made last)
//  8  registry lock              VelmoraUIMgr::registryMutex_         dlgs_, pendingSteps_, uiThreadId_,
//                                                                     syncHwnd_
//  9  store lock                 VelmoraDatabase::mutex_              notifications_
// 10  message-box thread lock    ThreadTracker::mutex_ of             its running and finished threads, its
//                                VelmorasMgr's box tracker            next id, closed
// 11  send-thread lock           ThreadTracker::mutex_ of             the same, for the send threads
//                                VelmoraSessionMgr's send tracker
// 12  debug-file lock            DebugFile::mutex_ in                 the open debug file and what it holds
//                                velmora_debug_file.cpp
// 13  reader-pool lock           ParserPool::mutex_ in                the idle parsers kept for reuse
//                                message_reader.cpp
//
// Taken while holding (and only these):
//   1 add          -> 3 flag, 4 no-disturb state (-> 5 timer), 6 been-handling, 7, 8, 9
//   2 switch       -> 7 tracking, 8 registry, 9 store
//   3 flag         -> 7 tracking, 8 registry, 9 store
//   4 state        -> 5 timer, 7 tracking, 8 registry, 9 store
// Leaves: 5 to 9. Alone (never held with another of these, nor taken under one): 10, 11,
// 12, 13. No lock of 1 to 4 is ever taken under another of 1 to 4 except 4 -> 5 as above, so
// a switch-off, a message-center opening and the end of a no-disturb period never wait on
// each other's locks.
//
// Waiting: the registry lock is released while unloading waits for the UI-thread steps
// (its condition variable), and each thread tracker's lock while unloading waits for its
// threads (message boxes, sends). The timer lock is
// held while timeKillEvent waits for a tick in progress; a tick reaches it again only on
// the timer's own thread (ending the period), where the stand-in's timeKillEvent does not
// wait for itself.
//
// Threads: windows are created, shown, closed and deleted only on the host's UI thread
// (UIMainQueue::dispatch); VELMORA_ASSERT_UI_THREAD() states it where a step runs.
#pragma once

#include <cassert>

#include "hostapi/duilib.h"

// In debug builds, stops when the caller is not the host's UI thread.
#define VELMORA_ASSERT_UI_THREAD() assert(::DuiLib::UIMainQueue::getInstance().isMainThread())
