# Interoperation scenarios that account for the traffic (traffic.sh): every
# combination of Cyclone DDS, Fast DDS and lumo that the build has, each in its
# own network namespace, counted against the Cyclone DDS baselines of
# traffic_baseline.txt. About 5 s each; lab scenarios build a tools/netlab
# (label netlab) and skip without root.
set(traffic_driver ${CMAKE_CURRENT_SOURCE_DIR}/traffic.sh)
set(traffic_netns ${CMAKE_CURRENT_SOURCE_DIR}/../../tools/netns-run)
find_program(LUMO_DUMPCAP dumpcap)
find_program(LUMO_TSHARK tshark)
set(traffic_scenarios "")
set(traffic_lab "")
if(LUMO_DUMPCAP AND LUMO_TSHARK AND TARGET pub_test AND TARGET watch_sub)
  set(peers "")
  if(TARGET cyc_pub)
    list(APPEND peers cyc)
    # The baselines themselves, and the many-to-one cases for comparison.
    list(APPEND traffic_scenarios cyc-cyc-be-kl cyc-cyc-be-ka cyc-cyc-rel-kl cyc-cyc-rel-ka
         cyc-cyc-rel-ka-late cyc-cyc-rel-ka-restart cyc-cyc-rel-ka-loss10 cyc-cyc-rel-ka-frag
         cyc-cyc-rel-ka-r5 cyc-cyc-rel-ka-w5 cyc-lumo-rel-ka-frag)
    list(APPEND traffic_lab cyc-cyc-rel-ka-lab cyc-lumo-rel-ka-lab lumo-cyc-rel-ka-lab
         cyc-lumo-be-kl-lab)
  endif()
  if(TARGET fast_pub)
    list(APPEND peers fast)
    list(APPEND traffic_lab fast-lumo-rel-ka-lab lumo-fast-rel-ka-lab)
  endif()
  foreach(p ${peers})
    foreach(rel be rel)
      foreach(hist kl ka)
        list(APPEND traffic_scenarios ${p}-lumo-${rel}-${hist} lumo-${p}-${rel}-${hist})
      endforeach()
    endforeach()
    foreach(v late restart loss10)
      list(APPEND traffic_scenarios ${p}-lumo-rel-ka-${v} lumo-${p}-rel-ka-${v})
    endforeach()
  endforeach()
  # lumo against itself: one writer and one, five or twenty readers, and the
  # reverse (about 4 s each with twenty).
  list(APPEND traffic_scenarios lumo-lumo-rel-ka lumo-lumo-rel-ka-r5 lumo-lumo-rel-ka-w5
       lumo-lumo-rel-ka-r20 lumo-lumo-rel-ka-w20)
  list(APPEND traffic_lab lumo-lumo-rel-ka-lab)
  if(NOT TARGET cyc_pub)
    # Without Cyclone DDS there is nothing to measure against.
    set(traffic_scenarios "")
    set(traffic_lab "")
  endif()
endif()
foreach(s ${traffic_scenarios})
  add_test(NAME traffic_${s} COMMAND ${traffic_netns} ${traffic_driver} ${s} ${CMAKE_BINARY_DIR})
  set_tests_properties(traffic_${s} PROPERTIES LABELS "interop;net" TIMEOUT 120)
endforeach()
foreach(s ${traffic_lab})
  add_test(NAME traffic_${s} COMMAND ${traffic_driver} ${s} ${CMAKE_BINARY_DIR})
  set_tests_properties(traffic_${s} PROPERTIES LABELS "interop;netlab;net" TIMEOUT 120
                                               SKIP_RETURN_CODE 77)
endforeach()
