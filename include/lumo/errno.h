/* Error numbers of the middleware. Functions return them negated. */
#ifndef LUMO_ERRNO_H
#define LUMO_ERRNO_H

#define ERR_INVALID 1
#define ERR_NOMEM 2
#define ERR_FAULT 3
#define ERR_NODATA 4
#define ERR_NOENT 5
#define ERR_TIMEOUT 6
#define ERR_BUSY 7
#define ERR_EXIST 8
#define ERR_USERS 9
#define ERR_NOBUFS 10
#define ERR_OVERFLOW 11
#define ERR_NOSYS 12
#define ERR_AGAIN 13
#define ERR_LOCK 30
#define ERR_UNLOCK 31
#define ERR_SOCK 40
#define ERR_AFNOSUPPORT 41
#define ERR_ASSIGN 42
#define ERR_BIND 43
#define ERR_LISTEN 44
#define ERR_CONNECT 45
#define ERR_CLOSE 46
#define ERR_SEND 47
#define ERR_RECV 48
#define ERR_MSGSIZE 49
#define ERR_INPROGRESS 50
#define ERR_SNFAIL 51
#define ERR_MCDR 52
/* Refused by authentication or access control. */
#define ERR_ACCESS 53

#endif
