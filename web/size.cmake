# cmake -DFILES=a;b -DBUDGET=N -DOUT=file -P size.cmake: adds up the sizes of
# the shipped interface, writes the total to OUT and fails over the budget.
set(total 0)
foreach(f ${FILES})
  file(SIZE ${f} n)
  math(EXPR total "${total} + ${n}")
endforeach()
if(total GREATER BUDGET)
  message(FATAL_ERROR "web_root: ${total} bytes, over the budget of ${BUDGET}")
endif()
message(STATUS "web_root: ${total} bytes shipped (budget ${BUDGET})")
file(WRITE ${OUT} "${total}\n")
