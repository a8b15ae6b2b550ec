( example job: a 20 mm square at 1 mm depth )
G21 ( millimetres )
G90 ( absolute positions )
G0 Z5
G0 X0 Y0
G1 Z-1 F100
G1 X20 Y0 F300
G1 X20 Y20
G1 X0 Y20
G1 X0 Y0
G0 Z5
M2
