/* A shared module for the loading tests: each build tells which it is. */
int corvane_tmod_id(void);

#ifdef CORVANE_TMOD_UNRESOLVED
/* Defined nowhere: immediate binding must refuse the module. */
int corvane_tmod_missing(void);
int corvane_tmod_id(void) { return corvane_tmod_missing(); }
#else
int corvane_tmod_id(void) { return CORVANE_TMOD_ID; }
#endif
