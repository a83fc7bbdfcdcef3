# The door's calls of native_note_code_written, and the GSP lock that the
# read door takes to land a picture, are seen through the linker's wrap; the
# store and the write it holds back run again under ThreadSanitizer.
target_link_options(render_game_writes_test PRIVATE -Wl,--wrap=_Z24native_note_code_writtenjj
                    -Wl,--wrap=_Z8gsp_lockv)
qm_test_labels(render_game_writes_test tsan)
