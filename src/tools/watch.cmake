# The folder watcher (lookout), the bulk migration (ferryman), the savings
# report (triage) and the table attestation (notary). ferryman's library is
# linked by the vq9 command line (`vq9 migrate`); the programs' command lines
# and mains are in src/cli.
set(watch_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(vq9_folder_tools STATIC ${watch_dir}/tree_walk.cpp ${watch_dir}/lookout.cpp ${watch_dir}/ferryman.cpp
                                    ${watch_dir}/triage.cpp)
target_link_libraries(vq9_folder_tools PUBLIC vq9_core)
add_library(vq9_notary STATIC ${watch_dir}/notary.cpp)
target_link_libraries(vq9_notary PUBLIC vq9_folder_tools vq9_table vq9_net)

