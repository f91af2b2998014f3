# fish completion for velmor-test-mixer.

complete -c velmor-test-mixer -f
complete -c velmor-test-mixer -s l -l listen -x -d 'Address and port to listen on'
complete -c velmor-test-mixer -s s -l sender -x -d 'Allowed sender as NAME:CHANNELS'
complete -c velmor-test-mixer -s r -l rate -x -d 'Sample rate in Hz'
complete -c velmor-test-mixer -s f -l frames -x -d 'Frames per packet'
complete -c velmor-test-mixer -s w -l wav -r -F -d 'Record to this WAV file'
complete -c velmor-test-mixer -s h -l help -d 'Print help'
complete -c velmor-test-mixer -s V -l version -d 'Print version'
