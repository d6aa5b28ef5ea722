# The folder watcher (lookout), the bulk migration (ferryman), the savings
# report (triage) and the table attestation (notary), with their programs.
# ferryman's library is linked by the vq9 command line (`vq9 migrate`);
# the programs' command lines are in src/cli.
set(watch_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(vq9_folder_tools STATIC ${watch_dir}/tree_walk.cpp ${watch_dir}/lookout.cpp ${watch_dir}/ferryman.cpp
                                    ${watch_dir}/triage.cpp)
target_link_libraries(vq9_folder_tools PUBLIC vq9_core)
add_library(vq9_notary STATIC ${watch_dir}/notary.cpp)
target_link_libraries(vq9_notary PUBLIC vq9_folder_tools vq9_table vq9_net)

vq9_program(lookout SOURCES ${CMAKE_SOURCE_DIR}/src/cli/programs/lookout_main.cpp LIBS vq9_folder_tools CLI11::CLI11)
vq9_program(ferryman SOURCES ${CMAKE_SOURCE_DIR}/src/cli/programs/ferryman_main.cpp
                     ${CMAKE_SOURCE_DIR}/src/cli/ferryman_cli.cpp LIBS vq9_folder_tools CLI11::CLI11)
vq9_program(triage SOURCES ${CMAKE_SOURCE_DIR}/src/cli/programs/triage_main.cpp LIBS vq9_folder_tools CLI11::CLI11)
vq9_program(notary SOURCES ${CMAKE_SOURCE_DIR}/src/cli/programs/notary_main.cpp LIBS vq9_notary CLI11::CLI11)
