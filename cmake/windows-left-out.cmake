# What the Windows build leaves out, in one place: files of the core and of its unit tests, by
# their path from the source root without ".cpp" (regular expressions). The Linux helpers
# (app-process-guard/, app-update-installer/) and the GTK host are not built there at all.
set(VELM_WINDOWS_LEFT_OUT
    # Debian packages no libcurl, libsodium or libarchive for mingw-w64: the address parser, the
    # update core and what is built on them (menus, new-window policy, TV window, update flow and
    # the app that ties them together), with their tests.
    "core/text/url"
    "core/server/health_check"
    "tests/core/server/health_check_test"
    "core/ui/(menus|menu_commands|new_window|tv_window|full_screen)"
    "core/startup/app"
    "core/update/.*"
    "tests/core/ui/(menus|menu_commands|new_window|tv_window|full_screen)_test"
    "tests/core/startup/app_test"
    "tests/core/update/.*_test"
    # Announcements are signed and checked with libsodium's Ed25519: nothing verifies there.
    "tests/core/server/announcement_signature_test"
    "tests/core/shell/discovered_servers_test"
    # Tests of what only Linux has: XDG folders, the guard, the Node fake server as a child, the
    # owners of local sockets, a second file system at /dev/shm, a private tmpfs, an address
    # space limit.
    "tests/core/platform/(known_folders|process|service_discovery|state_file|update_handover)_test"
    "tests/core/server/(supervisor|output_log_full_disk|server_id_odd_entries)_test"
    "tests/core/identity/config_hostile_files_test"
    "tests/core/base/worker_thread_test"
    "tests/core/ui/downloads_test"
    "tests/core/server/(listener_check|server_gate)_test"
    # Death tests run the test binary again as a child, which is not tried under Wine.
    "tests/core/base/thread_rules_test")

# Removes from the list named LIST_NAME (absolute paths) every file the Windows build leaves out.
function(velm_leave_out_on_windows list_name)
    set(kept)
    foreach(file ${${list_name}})
        file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${file})
        set(left_out FALSE)
        foreach(pattern ${VELM_WINDOWS_LEFT_OUT})
            if(relative MATCHES "^(${pattern})\\.cpp$")
                set(left_out TRUE)
                break()
            endif()
        endforeach()
        if(NOT left_out)
            list(APPEND kept ${file})
        endif()
    endforeach()
    set(${list_name} ${kept} PARENT_SCOPE)
endfunction()
