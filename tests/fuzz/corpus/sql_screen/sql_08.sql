select
1