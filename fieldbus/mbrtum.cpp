// Module mbrtum: not yet written.
