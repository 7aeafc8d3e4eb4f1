module kivo/plugin/gosdk

go 1.19
