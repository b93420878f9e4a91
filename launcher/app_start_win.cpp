// app start
